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

// Characters that show nothing themselves but reorder, join or hide the text around them
// (Unicode's format characters, Cf, as of Unicode 15) and the line and paragraph separators.
struct Range {
    char32_t First;
    char32_t Last;
};
constexpr Range kHidden[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// The code point of a valid UTF-8 sequence of length bytes.
char32_t CodePoint(std::string_view sequence, size_t length) {
    static const unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t c = Byte(sequence, 0) & kLeadBits[length];
    for (size_t i = 1; i < length; ++i) c = (c << 6) | (Byte(sequence, i) & 0x3F);
    return c;
}

bool Hidden(char32_t c) {
    for (const Range& r : kHidden) {
        if (c >= r.First && c <= r.Last) return true;
    }
    return false;
}

// "\u202E", or "\U000E0001" beyond the first plane: the code point, for people to look up.
void AppendCodePoint(std::string& out, char32_t c) {
    static const char kHex[] = "0123456789ABCDEF";
    const int digits = c > 0xFFFF ? 8 : 4;
    out += c > 0xFFFF ? "\\U" : "\\u";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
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
        } else if (length > 1 && Hidden(CodePoint(rest, length))) {
            AppendCodePoint(out, CodePoint(rest, length));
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
