// discover's JSON: camera text kept, escaped by JSON's own rules.
#include <nlohmann/json.hpp>

#include "cli/Writers.h"

namespace cli {
namespace {

using Document = nlohmann::ordered_json;

Document TextOrNull(const std::string& text) {
    return text.empty() ? Document(nullptr) : Document(text);
}

std::string Dump(const Document& list) {
    // Replaces invalid UTF-8 from a camera rather than failing the whole report.
    return list.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
}

}  // namespace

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
