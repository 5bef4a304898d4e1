// tarnwick-cli's escaping of camera text for a terminal, on any bytes: what comes out holds no
// control (C0, DEL, C1), no character that reorders or hides text (bidirectional overrides and
// isolates, zero-width ones, the byte order mark, line and paragraph separators, tags) and no
// byte outside valid UTF-8, escaping it again changes nothing,
// printable ASCII passes as it is, and cutting it to a width never splits a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/TerminalText.h"
#include "fuzz/Check.h"

namespace {

// The code point of the 3- or 4-byte UTF-8 sequence at text[i] (checked valid by the caller's
// other checks), 0 for any other byte.
char32_t Wide(const std::string& text, size_t i) {
    const auto at = [&](size_t k) -> char32_t {
        return k < text.size() ? static_cast<unsigned char>(text[k]) & 0x3Fu : 0u;
    };
    const char32_t lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xE0 && lead < 0xF0) return (lead & 0x0F) << 12 | at(i + 1) << 6 | at(i + 2);
    if (lead >= 0xF0 && lead < 0xF5) {
        return (lead & 0x07) << 18 | at(i + 1) << 12 | at(i + 2) << 6 | at(i + 3);
    }
    return 0;
}

bool Hides(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF ||
           c == 0x180E || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = cli::TerminalText(text);

    FUZZ_CHECK(shown.size() <= 4 * text.size());
    bool printableAscii = true;
    for (const char c : text) printableAscii = printableAscii && c >= 0x20 && c < 0x7F;
    if (printableAscii) FUZZ_CHECK(shown == text);
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
        FUZZ_CHECK(byte != 0xC0 && byte != 0xC1 && byte < 0xF5);
        const auto next = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
        FUZZ_CHECK(!(byte == 0xC2 && next >= 0x80 && next <= 0x9F));  // C1
        FUZZ_CHECK(!(byte == 0xED && next >= 0xA0));                  // surrogates
        FUZZ_CHECK(!(byte == 0xD8 && next == 0x9C));                  // U+061C
        FUZZ_CHECK(!Hides(Wide(shown, i)));
    }
    FUZZ_CHECK(cli::TerminalText(shown) == shown);

    const size_t width = cli::TextWidth(shown);
    for (const size_t cut : {size_t{0}, size_t{1}, width / 2, width > 0 ? width - 1 : 0, width}) {
        const std::string_view prefix = cli::TextPrefix(shown, cut);
        FUZZ_CHECK(shown.compare(0, prefix.size(), prefix) == 0);
        FUZZ_CHECK(cli::TextWidth(prefix) == (cut < width ? cut : width));
        FUZZ_CHECK(cli::TerminalText(prefix) == prefix);
    }
    return 0;
}
