#pragma once
// The millisecond tick count, the wall time and sleep, behind one replaceable clock so that tests
// can run the long waits (minutes of polling, listening windows, hours of the day) in fake time.
#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, 32 bits, wrapping.
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    // The time of day and date (UTC), for what is allowed at which hours.
    virtual std::chrono::system_clock::time_point Now() = 0;
};

// The real clock (CLOCK_MONOTONIC, real sleeps).
Clock& SystemClock();

// Replaces the clock used by GetTickCount and Sleep; nullptr restores the real one.
// The caller keeps ownership and must keep it alive while it is installed.
void SetClock(Clock* clock);

uint32_t GetTickCount();
void Sleep(uint32_t ms);
std::chrono::system_clock::time_point WallNow();
// Sleeps ms in slices of at most 50 ms and returns early, false, once stop() holds: a pause
// that a stop request must not have to sit out. True when the whole pause passed.
bool SleepUnless(uint32_t ms, const std::function<bool()>& stop);

}  // namespace platform
