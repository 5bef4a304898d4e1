#include "tools/simcam/RateLimit.h"

#include <algorithm>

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

}  // namespace simcam
