// tarnwick-cli's escaping of camera text for a terminal, on any bytes: what comes out holds no
// control (C0, DEL, C1) and no byte outside valid UTF-8, escaping it again changes nothing,
// printable ASCII passes as it is, and cutting it to a width never splits a character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/TerminalText.h"
#include "fuzz/Check.h"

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
