// The report's JSON and CSV: camera text kept as it came, for programs (JSON escaped by its own
// rules, CSV quoted by RFC 4180). Every front end that exports a run writes these bytes.
#include "workers/Report.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace report {
namespace {

using Document = nlohmann::ordered_json;

Document TextOrNull(const std::string& text) {
    return text.empty() ? Document(nullptr) : Document(text);
}

double Rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

std::string Dump(const Document& list) {
    // Replaces invalid UTF-8 from a camera rather than failing the whole report.
    return list.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
}

}  // namespace

std::string Json(const std::vector<fleet::Record>& records) {
    auto list = Document::array();
    for (const fleet::Record& r : records) {
        Document item = {
            {"host", r.Camera.Host},
            {"port", r.Camera.Port},
            {"model", TextOrNull(r.Model)},
            {"version", TextOrNull(r.Version)},
            {"version_after", TextOrNull(r.VersionAfter)},
            {"outcome", fleet::OutcomeName(r.Result)},
            {"message", r.Message},
            {"seconds", Rounded(r.Seconds)},
            {"bytes", r.Bytes},
            {"product", TextOrNull(r.Product)},
            {"build", TextOrNull(r.Build)},
            {"attempts", r.Attempts},
            {"scheme", fleet::SchemeName(r.Camera.Scheme)},
            {"auth", TextOrNull(r.Auth)},
        };
        if (!r.Camera.Interface.empty()) item["interface"] = r.Camera.Interface;
        list.push_back(std::move(item));
    }
    return Dump(list);
}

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
        "attempts,scheme,auth\r\n";
    for (const fleet::Record& r : records) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
        out += CsvField(r.Camera.Host) + "," + std::to_string(r.Camera.Port) + "," +
               CsvField(r.Model) + "," + CsvField(r.Version) + "," + CsvField(r.VersionAfter) +
               "," + fleet::OutcomeName(r.Result) + "," + CsvField(r.Message) + "," + seconds +
               "," + std::to_string(r.Bytes) + "," + CsvField(r.Product) + "," + CsvField(r.Build) +
               "," + std::to_string(r.Attempts) + "," + fleet::SchemeName(r.Camera.Scheme) + "," +
               r.Auth + "\r\n";
    }
    return out;
}

}  // namespace report
