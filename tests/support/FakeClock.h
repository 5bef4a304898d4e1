#pragma once
// A clock for tests: time moves only when the test moves it, or (by default) when someone sleeps,
// so that minutes of waiting run in milliseconds. Install it with ScopedFakeClock, or with
// platform::SetClock for part of a test.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/Clock.h"

namespace testsupport {

class FakeClock : public platform::Clock {
  public:
    explicit FakeClock(uint32_t start = 1000);

    uint32_t TickCount() override;
    // By default a sleep moves fake time by its length and yields the real CPU briefly, so that
    // idle loops do not spin. See SleepInRealTime.
    void Sleep(uint32_t ms) override;
    // The wall time: the real one when the clock was built, or what SetWall gave, moved on by
    // the fake ticks since.
    std::chrono::system_clock::time_point Now() override;
    void SetWall(std::chrono::system_clock::time_point wall);

    void Advance(uint32_t ms) { now_.fetch_add(ms); }
    void Set(uint32_t now) { now_.store(now); }

    // From now on a sleep takes real time and leaves fake time alone, so that idle loops pace as
    // they do in the program while the test alone moves time. A pause of fastFromMs or more
    // (0: none) passes at once in fake time instead.
    void SleepInRealTime(uint32_t fastFromMs = 0);
    // Fake time jumps by ms right after the count-th tick reading from now on: for code that
    // notes its start, then reads the clock again to test what has elapsed.
    void JumpAfterReadings(int count, uint32_t ms);
    // Tick readings by threads other than the one that built the clock: tells a test how far a
    // worker has come.
    int OtherThreadReadings() const { return otherReadings_.load(); }

  private:
    std::atomic<uint32_t> now_;
    std::atomic<bool> realSleeps_{false};
    std::atomic<uint32_t> fastFromMs_{0};
    std::atomic<int> jumpIn_{0};  // readings left before the jump; 0: none pending
    std::atomic<uint32_t> jumpMs_{0};
    std::atomic<int> otherReadings_{0};
    // Milliseconds since the epoch at the tick count wallTick_.
    std::atomic<int64_t> wallMs_;
    std::atomic<uint32_t> wallTick_;
    const std::thread::id owner_ = std::this_thread::get_id();
};

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
  public:
    explicit ScopedFakeClock(uint32_t start = 1000) : clock_(start) { platform::SetClock(&clock_); }
    ~ScopedFakeClock() { platform::SetClock(nullptr); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
    FakeClock& operator*() { return clock_; }
    FakeClock* operator->() { return &clock_; }

  private:
    FakeClock clock_;
};

}  // namespace testsupport
