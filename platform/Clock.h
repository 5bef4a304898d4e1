#pragma once
// The millisecond tick count and sleep, behind one replaceable clock so that tests can run the
// long waits (minutes of polling, listening windows) in fake time.
#include <cstdint>

namespace platform {

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start, 32 bits, wrapping.
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

// The real clock (CLOCK_MONOTONIC, real sleeps).
Clock& SystemClock();

// Replaces the clock used by GetTickCount and Sleep; nullptr restores the real one.
// The caller keeps ownership and must keep it alive while it is installed.
void SetClock(Clock* clock);

uint32_t GetTickCount();
void Sleep(uint32_t ms);

}  // namespace platform
