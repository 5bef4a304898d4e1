#pragma once
// Pacing of upload reads: a token bucket. Time is passed in, so the arithmetic runs the same on a
// simulated clock as on the real one.
#include <chrono>
#include <cstdint>

namespace simcam {

class TokenBucket {
  public:
    using Clock = std::chrono::steady_clock;

    // `rate` bytes per second (> 0). Starts empty: no read ever runs ahead of the rate.
    TokenBucket(uint64_t rate, Clock::time_point now);
    // Most bytes saved up while idle: a fiftieth of a second's worth, at least 16 KiB.
    uint64_t Burst() const { return burst_; }
    // How many of `want` bytes a read may take at `now`: 0 until a worthwhile amount
    // (min(want, Burst(), 64 KiB)) is saved up (and any debt repaid), and then `wait` says when
    // it will be; so a paced reader neither spins on small reads nor waits for more than it
    // needs.
    uint64_t Allow(uint64_t want, Clock::time_point now, Clock::duration& wait);
    // Records n bytes read. May run into debt (bytes that came in unasked, with a request head),
    // which is repaid before anything more is allowed.
    void Spend(uint64_t n);

  private:
    void Refill(Clock::time_point now);

    double rate_;
    uint64_t burst_;
    double tokens_;
    Clock::time_point last_;
};

}  // namespace simcam
