// Versions and ranges from four lines of text: the order is antisymmetric and reflexive, a
// parsed range reads back the same from its own text, holds only what its bounds allow, and
// two ranges that both hold a version overlap (overlap is symmetric).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "camera/Version.h"
#include "fuzz/Check.h"

namespace {

// Reduces a comparison to -1, 0 or 1, so that results such as 5 and -2 still count as opposite:
// only the sign of CompareVersions is held to anything here.
int Sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    size_t from = 0;
    // At most three newlines split the text; the fourth part takes all the rest, further newlines
    // included. With "1\n2" the loop stores "1", the rest is "2", and two empty parts fill up to
    // four.
    while (parts.size() < 3) {
        const size_t end = text.find('\n', from);
        if (end == std::string_view::npos) break;
        parts.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    parts.push_back(text.substr(std::min(from, text.size())));
    while (parts.size() < 4) parts.push_back({});
    const std::string_view a = parts[0], b = parts[1];

    FUZZ_CHECK(camera::CompareVersions(a, a) == 0);
    FUZZ_CHECK(Sign(camera::CompareVersions(a, b)) == -Sign(camera::CompareVersions(b, a)));

    camera::VersionRange ranges[2];
    bool parsed[2];
    for (int i = 0; i < 2; ++i) {
        std::string error;
        parsed[i] = camera::ParseVersionRange(parts[2 + i], ranges[i], error);
        FUZZ_CHECK(parsed[i] == error.empty());
        if (!parsed[i]) {
            // A refused range stays in the array in this state and still takes part in the overlap
            // checks after the loop.
            FUZZ_CHECK(ranges[i].Any());  // left as it was
            for (const char c : error) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
            continue;
        }
        FUZZ_CHECK(!ranges[i].Any());
        camera::VersionRange again;
        std::string againError;
        const std::string written = camera::VersionRangeText(ranges[i]);
        FUZZ_CHECK(camera::ParseVersionRange(written, again, againError));
        // Texts are compared, not ranges, and against the first written form, since the input may
        // spell the same range differently.
        FUZZ_CHECK(camera::VersionRangeText(again) == written);
        for (const std::string_view v : {a, b}) {
            if (!camera::InRange(v, ranges[i])) continue;
            FUZZ_CHECK(camera::IsNumberedVersion(v));
            if (const auto& low = ranges[i].Lower) {
                const int c = camera::CompareVersions(v, low->Version);
                // A version equal to the bound, where c is 0, may be in the range only if that
                // bound is inclusive; the upper bound below mirrors this.
                FUZZ_CHECK(c > 0 || (c == 0 && low->Inclusive));
            }
            if (const auto& high = ranges[i].Upper) {
                const int c = camera::CompareVersions(v, high->Version);
                FUZZ_CHECK(c < 0 || (c == 0 && high->Inclusive));
            }
        }
    }
    const bool overlap = camera::RangesOverlap(ranges[0], ranges[1]);
    FUZZ_CHECK(overlap == camera::RangesOverlap(ranges[1], ranges[0]));
    for (const std::string_view v : {a, b}) {
        // Checked in one direction only: ranges may overlap at a version that is neither a nor b.
        if (camera::InRange(v, ranges[0]) && camera::InRange(v, ranges[1])) FUZZ_CHECK(overlap);
    }
    return 0;
}
