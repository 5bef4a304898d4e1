// The CSV report (RFC 4180): camera text kept as it came, quoted where needed.
#include <cstdio>

#include "cli/Writers.h"

namespace cli {

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Csv(const std::vector<fleet::Record>& records) {
    std::string out =
        "host,port,model,version,version_after,outcome,message,seconds,bytes,product,build,"
        "attempts\r\n";
    for (const fleet::Record& r : records) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
        out += CsvField(r.Camera.Host) + "," + std::to_string(r.Camera.Port) + "," +
               CsvField(r.Model) + "," + CsvField(r.Version) + "," + CsvField(r.VersionAfter) +
               "," + fleet::OutcomeName(r.Result) + "," + CsvField(r.Message) + "," + seconds +
               "," + std::to_string(r.Bytes) + "," + CsvField(r.Product) + "," + CsvField(r.Build) +
               "," + std::to_string(r.Attempts) + "\r\n";
    }
    return out;
}

std::string DiscoverCsv(const std::vector<Found>& found, bool info) {
    std::string out =
        info ? "host,port,interface,model,version,message\r\n" : "host,port,interface\r\n";
    for (const Found& f : found) {
        out += CsvField(f.Camera.Host) + "," + std::to_string(f.Camera.Port) + "," +
               CsvField(f.Camera.Interface);
        if (info) {
            // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
            // `"literal" + std::string` here.
            out += ',';
            out += CsvField(f.Model);
            out += ',';
            out += CsvField(f.Version);
            out += ',';
            out += CsvField(f.Version.empty() ? f.Message : "");
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace cli
