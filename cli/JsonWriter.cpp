// The JSON report: camera text kept, escaped by JSON's own rules.
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/Writers.h"

namespace cli {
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
        };
        if (!r.Camera.Interface.empty()) item["interface"] = r.Camera.Interface;
        list.push_back(std::move(item));
    }
    return Dump(list);
}

std::string DiscoverJson(const std::vector<Found>& found, bool info) {
    auto list = Document::array();
    for (const Found& f : found) {
        Document item = {{"host", f.Camera.Host},
                         {"port", f.Camera.Port},
                         {"interface", TextOrNull(f.Camera.Interface)}};
        if (info) {
            item["model"] = TextOrNull(f.Model);
            item["version"] = TextOrNull(f.Version);
            if (f.Version.empty()) item["message"] = f.Message;
        }
        list.push_back(std::move(item));
    }
    return Dump(list);
}

}  // namespace cli
