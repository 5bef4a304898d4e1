#include "tools/simcam/RateLimit.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>

#include "tools/simcam/SimCamera.h"

namespace simcam {

TokenBucket::TokenBucket(uint64_t rate, Clock::time_point now)
    : rate_(static_cast<double>(rate)),
      burst_(std::max<uint64_t>(rate / 50, 16 * 1024)),
      tokens_(0),
      last_(now) {}

void TokenBucket::Refill(Clock::time_point now) {
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * rate_);
    last_ = now;
}

uint64_t TokenBucket::Allow(uint64_t want, Clock::time_point now, Clock::duration& wait) {
    Refill(now);
    wait = Clock::duration::zero();
    if (want == 0) return 0;
    // Not the trickle saved up since the last read: handing that out makes the reader a loop of
    // tiny reads that keeps a core busy per paced connection.
    const uint64_t worthwhile = std::min({want, burst_, uint64_t{64 * 1024}});
    if (tokens_ >= static_cast<double>(worthwhile)) {
        return std::min(want, static_cast<uint64_t>(tokens_));
    }
    const std::chrono::duration<double> seconds((static_cast<double>(worthwhile) - tokens_) /
                                                rate_);
    // Rounded up, so that the bytes are there when the wait is over.
    wait = std::max(Clock::duration(1), std::chrono::ceil<Clock::duration>(seconds));
    return 0;
}

void TokenBucket::Spend(uint64_t n) {
    tokens_ -= static_cast<double>(n);
}

std::optional<uint64_t> ParseRate(const std::string& text) {
    size_t i = 0;
    double whole = 0;
    bool digits = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        whole = whole * 10 + (text[i++] - '0');
        digits = true;
    }
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            whole += (text[i] - '0') * scale;
            scale /= 10;
            digits = true;
        }
    }
    if (!digits) return std::nullopt;
    std::string unit = text.substr(i);
    if (unit.size() >= 2 && unit.compare(unit.size() - 2, 2, "/s") == 0) {
        unit.resize(unit.size() - 2);
    }
    static constexpr std::pair<const char*, double> kUnits[] = {
        {"", 1},           {"B", 1},           {"kB", 1e3},
        {"KB", 1e3},       {"MB", 1e6},        {"GB", 1e9},
        {"KiB", 1024.0},   {"MiB", 1048576.0}, {"GiB", 1073741824.0},
        {"kbit", 1e3 / 8}, {"Mbit", 1e6 / 8},  {"Gbit", 1e9 / 8},
    };
    for (const auto& [name, factor] : kUnits) {
        if (unit != name) continue;
        const double bytes = std::round(whole * factor);
        if (bytes > 1e18) return std::nullopt;
        return static_cast<uint64_t>(bytes);
    }
    return std::nullopt;
}

}  // namespace simcam
