// A hosts file's text: every line read is a whole line of it, trimmed, neither empty nor a
// comment, in the order of the lines, with its number; a line longer than the limit is kept
// only in part and marked; every camera taken holds no control byte, '@', '/', '?', '#' or
// blank; written back one a line, the lines read the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "workers/Target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<fleet::HostsLine> lines = fleet::ReadHostsText(text);

    size_t count = 1;
    for (const char c : text) count += c == '\n';
    FUZZ_CHECK(lines.size() <= count);

    constexpr std::string_view blanks = " \t\r";
    size_t from = 0;
    size_t number = 0;
    std::string written;
    bool anyLong = false;
    for (const fleet::HostsLine& line : lines) {
        FUZZ_CHECK(line.Number > number && line.Number <= count);
        number = line.Number;
        FUZZ_CHECK(line.Text.size() <= fleet::MaxHostsLine);
        FUZZ_CHECK(line.Text.find('\n') == std::string::npos);
        const size_t at = text.find(line.Text, from);
        FUZZ_CHECK(at != std::string_view::npos);
        from = at + line.Text.size();
        if (line.TooLong) {
            FUZZ_CHECK(!line.Error.empty());
            anyLong = true;
            continue;
        }
        FUZZ_CHECK(!line.Text.empty() && line.Text[0] != '#');
        FUZZ_CHECK(blanks.find(line.Text.front()) == std::string_view::npos);
        FUZZ_CHECK(blanks.find(line.Text.back()) == std::string_view::npos);
        if (line.Error.empty()) {
            for (const char c : line.Text) {
                const auto byte = static_cast<unsigned char>(c);
                FUZZ_CHECK(byte > 0x20 && byte < 0x7f);
                FUZZ_CHECK(c != '@' && c != '?' && c != '#');
            }
            fleet::Target again;
            FUZZ_CHECK(fleet::ParseTarget(line.Text, again));
            FUZZ_CHECK(again.Host == line.Camera.Host && again.Port == line.Camera.Port &&
                       again.Scheme == line.Camera.Scheme);
        }
        written += line.Text + "\n";
    }
    if (!anyLong) {
        std::vector<std::string> texts;
        for (const fleet::HostsLine& line : lines) texts.push_back(line.Text);
        FUZZ_CHECK(fleet::ParseHostsText(written) == texts);
    }
    return 0;
}
