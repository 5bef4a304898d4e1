#pragma once
// Text from outside (a camera's model and version, messages built from them, names from a
// hosts file) made safe to show on a terminal, and measured in the columns it takes there.
#include <cstddef>
#include <string>
#include <string_view>

namespace cli {

// text with every byte a terminal could obey replaced by a visible "\xNN": C0 controls
// (0x00-0x1F), DEL, C1 controls written as UTF-8 (U+0080-U+009F, each of their two bytes) and
// every byte that is not part of valid UTF-8 (an 8-bit terminal reads a raw 0x9B as CSI).
// Characters that reorder or hide text (Unicode's format characters, such as U+202E, which
// turns the rest of a line around, and U+2028/U+2029) become "\u202E" ("\U000E0001" beyond
// U+FFFF). Printable UTF-8 passes unchanged.
std::string TerminalText(std::string_view text);

// The columns valid UTF-8 text takes: one per character (double-width ones are not told apart).
size_t TextWidth(std::string_view text);

// The longest start of valid UTF-8 text that takes at most width columns; never cuts a character.
std::string_view TextPrefix(std::string_view text, size_t width);

// text followed by spaces up to width columns.
std::string Pad(const std::string& text, size_t width);

}  // namespace cli
