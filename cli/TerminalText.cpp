#include "cli/TerminalText.h"

namespace cli {
namespace {

unsigned char Byte(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]);
}

// The length of the valid UTF-8 sequence that starts text: 0 for none (a stray continuation
// byte, an overlong form, a surrogate, beyond U+10FFFF, or cut short).
size_t SequenceLength(std::string_view text) {
    const unsigned char lead = Byte(text, 0);
    if (lead < 0x80) return 1;
    size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (Byte(text, 1) < low || Byte(text, 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (Byte(text, i) < 0x80 || Byte(text, i) > 0xBF) return 0;
    }
    return length;
}

void AppendEscaped(std::string& out, unsigned char byte) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
}

}  // namespace

std::string TerminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const std::string_view rest = text.substr(i);
        const size_t length = SequenceLength(rest);
        const unsigned char lead = Byte(rest, 0);
        const bool control = (length == 1 && (lead < 0x20 || lead == 0x7F)) ||
                             (length == 2 && lead == 0xC2 && Byte(rest, 1) <= 0x9F);
        if (length == 0) {
            AppendEscaped(out, lead);
            ++i;
        } else if (control) {
            for (size_t k = 0; k < length; ++k) AppendEscaped(out, Byte(rest, k));
            i += length;
        } else {
            out.append(rest.substr(0, length));
            i += length;
        }
    }
    return out;
}

size_t TextWidth(std::string_view text) {
    size_t width = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
    }
    return width;
}

std::string_view TextPrefix(std::string_view text, size_t width) {
    size_t columns = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((Byte(text, i) & 0xC0) == 0x80) continue;
        if (columns == width) return text.substr(0, i);
        ++columns;
    }
    return text;
}

std::string Pad(const std::string& text, size_t width) {
    const size_t have = TextWidth(text);
    return have >= width ? text : text + std::string(width - have, ' ');
}

}  // namespace cli
