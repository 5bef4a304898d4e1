/*
 * Turns a written rate into whole bytes per second in one pass: digits, an optional fraction, then
 * a unit that must match the table exactly, case included.
 */
#include "platform/Rate.h"

#include <cmath>
#include <utility>

namespace platform {

std::optional<uint64_t> ParseRate(std::string_view text) {
    size_t i = 0;
    double whole = 0;
    bool digits = false;
    const auto isDigit = [&](size_t at) {
        return at < text.size() && text[at] >= '0' && text[at] <= '9';
    };
    while (isDigit(i)) {
        whole = whole * 10 + (text[i++] - '0');
        digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; isDigit(i); ++i) {
            whole += (text[i] - '0') * scale;
            scale /= 10;
            digits = true;
        }
    }
    // A lone "." or a bare unit has no digit and is refused; "5." and ".5" both pass.
    if (!digits) return std::nullopt;
    std::string_view unit = text.substr(i);
    if (unit.size() >= 2 && unit.substr(unit.size() - 2) == "/s") unit.remove_suffix(2);
    static constexpr std::pair<std::string_view, double> kUnits[] = {
        {"", 1},           {"B", 1},           {"kB", 1e3},
        {"KB", 1e3},       {"MB", 1e6},        {"GB", 1e9},
        {"KiB", 1024.0},   {"MiB", 1048576.0}, {"GiB", 1073741824.0},
        {"kbit", 1e3 / 8}, {"Mbit", 1e6 / 8},  {"Gbit", 1e9 / 8},
    };
    for (const auto& [name, factor] : kUnits) {
        if (unit != name) continue;
        // "100Mbit/s" gives 100 * 125000 = 12500000. Rounding takes up the small errors of adding
        // decimal fractions in binary.
        const double bytes = std::round(whole * factor);
        // Also refuses the infinity that a long enough run of digits adds up to.
        if (!(bytes <= 1e18)) return std::nullopt;
        return static_cast<uint64_t>(bytes);
    }
    return std::nullopt;
}

}  // namespace platform
