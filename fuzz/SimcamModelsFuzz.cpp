// The simulated camera's fleet text and package header. The input is both: a fleet text either
// refused with a message, runs left as they were, or read into runs whose products and versions
// are clean and whose counts are in range, and which read back the same when written out; a
// package head either without a header, with one whose line writes back as the input's first
// line, or refused with a printable message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "tools/simcam/Models.h"

namespace {

bool Clean(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (const char c : name) {
        if (c <= ' ' || c >= 0x7F || c == ',' || c == '@' || c == '*' || c == '=') return false;
    }
    return true;
}

bool Printable(const std::string& text) {
    for (const char c : text) {
        if (c < ' ' || c >= 0x7F) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const std::vector<simcam::ModelRun> kept = {{"kept", "0", 1}};
    std::vector<simcam::ModelRun> runs = kept;
    std::string error;
    if (simcam::ParseModels(input, runs, error)) {
        FUZZ_CHECK(!runs.empty());
        int total = 0;
        std::string text;
        for (const simcam::ModelRun& run : runs) {
            FUZZ_CHECK(Clean(run.Product) && Clean(run.Version));
            FUZZ_CHECK(run.Count >= 1 && run.Count <= simcam::kMaxFleetCameras);
            total += run.Count;
            text += (text.empty() ? "" : ",") + run.Product + "@" + run.Version + "*" +
                    std::to_string(run.Count);
        }
        FUZZ_CHECK(total <= simcam::kMaxFleetCameras);
        std::vector<simcam::ModelRun> again;
        FUZZ_CHECK(simcam::ParseModels(text, again, error) && again == runs);
    } else {
        FUZZ_CHECK(runs == kept);
        FUZZ_CHECK(!error.empty() && Printable(error));
    }

    simcam::PackageHeader header{"kept", "kept"};
    error.clear();
    switch (simcam::ParsePackageHeader(input, header, error)) {
        case simcam::HeaderKind::None:
            FUZZ_CHECK(!input.starts_with(simcam::kPackageMagic));
            FUZZ_CHECK(header.Product == "kept" && header.Version == "kept");
            break;
        case simcam::HeaderKind::Valid: {
            FUZZ_CHECK(Clean(header.Product) && Clean(header.Version));
            const std::string line = simcam::PackageHeaderLine(header.Product, header.Version);
            FUZZ_CHECK(line.size() <= simcam::kPackageHeadMax);
            FUZZ_CHECK(input.substr(0, line.size()) == line);
            break;
        }
        case simcam::HeaderKind::Malformed:
            FUZZ_CHECK(input.starts_with(simcam::kPackageMagic));
            FUZZ_CHECK(header.Product == "kept" && header.Version == "kept");
            FUZZ_CHECK(!error.empty() && Printable(error));
            break;
    }
    return 0;
}
