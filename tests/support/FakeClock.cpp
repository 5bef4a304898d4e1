/*
 * Keeps fake ticks in an atomic counter that tests and worker threads share without a lock. Wall
 * time is derived from it, as a base plus the ticks passed since that base was set.
 */
#include "support/FakeClock.h"

#include <chrono>

namespace testsupport {

FakeClock::FakeClock(uint32_t start)
    : now_(start),
      wallMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count()),
      wallTick_(start) {}

std::chrono::system_clock::time_point FakeClock::Now() {
    // Read the base before the ticks: a SetWall in between leaves at worst a reading ahead.
    const uint32_t tick = wallTick_.load();
    const int64_t base = wallMs_.load();
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFF00 to 0x100 is 512
    // ticks.
    const uint32_t elapsed = now_.load() - tick;
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(base + elapsed));
}

void FakeClock::SetWall(std::chrono::system_clock::time_point wall) {
    wallTick_.store(now_.load());
    wallMs_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count());
}

uint32_t FakeClock::TickCount() {
    if (std::this_thread::get_id() != owner_) otherReadings_.fetch_add(1);
    const uint32_t now = now_.load();
    // The reading that uses up the count still returns the time before the jump. After
    // JumpAfterReadings(2, 500) at 1000, two readings give 1000 and the third 1500. Readings from
    // any thread count.
    if (jumpIn_.load() > 0 && jumpIn_.fetch_sub(1) == 1) now_.fetch_add(jumpMs_.load());
    return now;
}

void FakeClock::Sleep(uint32_t ms) {
    if (realSleeps_.load()) {
        const uint32_t fastFrom = fastFromMs_.load();
        if (fastFrom > 0 && ms >= fastFrom) {
            Advance(ms);
        } else {
            platform::SystemClock().Sleep(ms);
        }
        return;
    }
    now_.fetch_add(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(ms > 0 ? 200 : 0));
}

void FakeClock::SleepInRealTime(uint32_t fastFromMs) {
    // Stored before the flag, so a sleeper that sees realSleeps_ set also sees its threshold.
    fastFromMs_.store(fastFromMs);
    realSleeps_.store(true);
}

void FakeClock::JumpAfterReadings(int count, uint32_t ms) {
    jumpMs_.store(ms);
    jumpIn_.store(count);
}

}  // namespace testsupport
