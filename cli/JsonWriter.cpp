// discover's JSON: camera text kept, escaped by JSON's own rules.
#include "cli/Writers.h"
#include "workers/JsonText.h"

namespace cli {

using report::Document;
using report::Dump;
using report::TextOrNull;

// Starts from an explicit array, so finding no camera still gives a list. With info, the model,
// version and reason keys are there for each camera, while message appears only when the version
// is empty.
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
            item["reason"] = TextOrNull(f.Reason);
        }
        list.push_back(std::move(item));
    }
    return Dump(list);
}

}  // namespace cli
