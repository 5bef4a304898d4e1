#pragma once
// A clock for tests: time moves only when someone sleeps or the test advances it, so minutes of
// waiting run in milliseconds. Install it with ScopedFakeClock.
#include <atomic>
#include <cstdint>

#include "platform/Clock.h"

namespace testsupport {

class FakeClock : public platform::Clock {
public:
    explicit FakeClock(uint32_t start = 1000) : now_(start) {}
    uint32_t TickCount() override { return now_.load(); }
    // Advances fake time by ms and yields the real CPU briefly so that idle loops do not spin.
    void Sleep(uint32_t ms) override;
    void Advance(uint32_t ms) { now_.fetch_add(ms); }
    void Set(uint32_t now) { now_.store(now); }

private:
    std::atomic<uint32_t> now_;
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
public:
    explicit ScopedFakeClock(uint32_t start = 1000) : clock_(start) { platform::SetClock(&clock_); }
    ~ScopedFakeClock() { platform::SetClock(nullptr); }
    FakeClock& operator*() { return clock_; }
    FakeClock* operator->() { return &clock_; }

private:
    FakeClock clock_;
};

}  // namespace testsupport
