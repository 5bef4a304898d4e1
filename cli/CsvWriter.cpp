// discover's CSV (RFC 4180): camera text kept as it came, quoted where needed.

#include "cli/Writers.h"

namespace cli {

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
