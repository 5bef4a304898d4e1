#pragma once
// One upload rate for a whole run: a token bucket that every upload job of the run draws from,
// so that all of them together send no faster than the rate the user gave.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/Clock.h"

namespace rate {

class Limiter {
  public:
    // bytesPerSecond > 0. clock: nullptr for the replaceable one (platform::GetTickCount and
    // Sleep), so that a test's fake clock drives it. Starts with a full burst.
    explicit Limiter(uint64_t bytesPerSecond, platform::Clock* clock = nullptr);
    Limiter(const Limiter&) = delete;
    Limiter& operator=(const Limiter&) = delete;

    // Blocks until bytes may be sent; false, at once or within 50 ms, once stop() holds (the
    // bytes are then not taken). Takers are served in the order they asked, so none starves.
    // Thread-safe.
    //
    // Bytes may be sent in any amounts, but the rate holds over every second (within a tenth)
    // only for pieces of at most Burst() bytes: a larger piece is let through in one go once
    // its time has come.
    bool Acquire(uint64_t bytes, const std::function<bool()>& stop);

    uint64_t Rate() const { return rate_; }
    // The most bytes let through at once after an idle time: a tenth of a second's worth.
    uint64_t Burst() const { return burst_; }

  private:
    uint32_t Now() const;
    void Pause(uint32_t ms) const;
    // Adds what the time since the last refill earned, up to a burst. Under mu_.
    void Refill();

    const uint64_t rate_;
    const uint64_t burst_;
    platform::Clock* const clock_;
    std::mutex mu_;
    std::condition_variable turn_;  // the head of the queue changed
    std::deque<uint64_t> queue_;    // tickets of the waiting takers, first one served first
    uint64_t nextTicket_ = 0;
    double tokens_;  // may fall below zero after a piece larger than what was saved up
    uint32_t last_;
};

}  // namespace rate
