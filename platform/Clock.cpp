/*
 * Routes the tick count, wall time and sleeping through one atomic pointer, which starts at the
 * real clock and which SetClock swaps. The free functions load that pointer on each call, so a
 * swap takes effect from the next call on, while SystemClock returns the real clock whatever is
 * installed.
 */
#include "platform/Clock.h"

#include <atomic>
#include <ctime>

namespace platform {
namespace {

class RealClock : public Clock {
  public:
    uint32_t TickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // Wraps every 49.7 days, as a 32-bit millisecond count does.
        return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                     static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
    }
    std::chrono::system_clock::time_point Now() override {
        return std::chrono::system_clock::now();
    }
    void Sleep(uint32_t ms) override {
        timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
        // An interrupted nanosleep writes the time left into ts, so the loop sleeps just the rest.
        while (nanosleep(&ts, &ts) != 0) {
        }
    }
};

RealClock realClock;
std::atomic<Clock*> current{&realClock};

}  // namespace

Clock& SystemClock() {
    return realClock;
}

void SetClock(Clock* clock) {
    current.store(clock != nullptr ? clock : &realClock);
}

uint32_t GetTickCount() {
    return current.load()->TickCount();
}

void Sleep(uint32_t ms) {
    current.load()->Sleep(ms);
}

std::chrono::system_clock::time_point WallNow() {
    return current.load()->Now();
}

bool SleepUnless(uint32_t ms, const std::function<bool()>& stop) {
    constexpr uint32_t Slice = 50;
    while (ms > 0) {
        // For 120 ms the slices are 50, 50 and 20, with stop() asked before each and once after
        // the last.
        if (stop()) return false;
        const uint32_t step = ms < Slice ? ms : Slice;
        Sleep(step);
        ms -= step;
    }
    return !stop();
}

}  // namespace platform
