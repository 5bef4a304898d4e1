// The settings file parser: it never fails on any text, and each value it yields is a piece of
// that text on one line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "platform/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    platform::SettingsFile out;
    const int bad = platform::ParseSettingsText(input, out);

    size_t lines = 1;
    for (char c : input) lines += c == '\n';
    FUZZ_CHECK(bad >= 0 && static_cast<size_t>(bad) <= lines);
    for (const std::optional<std::string>* value :
         {&out.DefaultPassword, &out.MakerUser, &out.MakerPassword}) {
        if (!*value) continue;
        FUZZ_CHECK(fuzz::Contains(input, **value));
        FUZZ_CHECK((*value)->find_first_of(std::string_view("\n\0", 2)) == std::string::npos);
    }
    return 0;
}
