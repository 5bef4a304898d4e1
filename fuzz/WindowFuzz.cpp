// The hours of --window and the zone of --window-tz from two lines of text (the first the
// hours, the rest the zone): an error is printable, bounded and leaves no window; hours that
// read write back the same text, and each instant either is allowed or has a later opening
// that is.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "workers/Window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t cut = text.find('\n');
    const std::string_view hours = text.substr(0, cut);
    // Never the machine's local zone: what it is must not change what the target finds.
    std::string zone(cut == std::string_view::npos ? "UTC" : text.substr(cut + 1));
    if (zone.empty()) zone = "UTC";

    int start = -1, end = -1;
    std::string hoursError;
    const bool read = fleet::Window::ParseHours(hours, start, end, hoursError);
    FUZZ_CHECK(read == hoursError.empty());
    if (read) FUZZ_CHECK(start >= 0 && start < 1440 && end >= 0 && end < 1440 && start != end);

    std::string error;
    const auto window = fleet::Window::Parse(hours, zone, error);
    FUZZ_CHECK(window.has_value() == error.empty());
    if (!window) {
        FUZZ_CHECK(error.size() < 300);
        for (const char c : error) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
        return 0;
    }
    FUZZ_CHECK(read);
    FUZZ_CHECK(window->Text() == hours);
    // Instants spread over years, from the input's bytes.
    uint64_t seed = 1469598103934665603ull;
    for (const unsigned char c : text) seed = (seed ^ c) * 1099511628211ull;
    for (int i = 0; i < 8; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const auto at = fleet::Window::Time(std::chrono::seconds(
            946684800 + static_cast<int64_t>(seed >> 33) % (40ll * 365 * 86400)));
        const fleet::Window::Time opening = window->NextOpening(at);
        FUZZ_CHECK(opening >= at);
        FUZZ_CHECK(opening - at <= std::chrono::hours(49));
        FUZZ_CHECK(window->Allows(opening));
        FUZZ_CHECK((opening == at) == window->Allows(at));
        FUZZ_CHECK(window->ClockText(opening).size() == 5);
    }
    return 0;
}
