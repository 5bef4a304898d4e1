// Rate texts, and the run's shared upload limiter on the fake clock: the rate over every second,
// several takers sharing it, a large piece among small ones, and a stop ending a wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Rate.h"
#include "support/FakeClock.h"
#include "workers/RateLimit.h"

namespace {

using testsupport::FakeClock;
using testsupport::ScopedFakeClock;

TEST(RateText, ReadsTheUnitsPeopleWrite) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"1000", 1000},
        {"1000B/s", 1000},
        {"5/s", 5},
        {"8MB/s", 8000000},
        {"12MB", 12000000},
        {"1.5MB/s", 1500000},
        {".5MB/s", 500000},
        {"64kB/s", 64000},
        {"64KB/s", 64000},
        {"2GB/s", 2000000000},
        {"512KiB/s", 524288},
        {"2MiB/s", 2097152},
        {"1GiB/s", 1073741824},
        {"800kbit", 100000},
        {"50Mbit/s", 6250000},
        {"100Mbit/s", 12500000},
        {"1Gbit/s", 125000000},
        {"1000000000GB/s", 1000000000000000000},  // the largest taken
        {"1000000001GB/s", std::nullopt},
        {"99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "99999999999999999999999999999999999999999999999999999999999999999999999999999999999999"
         "9999999999999999999999999999999999999999999999999999999999999999999999",
         std::nullopt},  // adds up to infinity
        {"", std::nullopt},
        {"/s", std::nullopt},
        {"MB/s", std::nullopt},
        {".", std::nullopt},
        {"12Mb/s", std::nullopt},  // bits or bytes: it cannot tell
        {"12mb/s", std::nullopt},
        {"12 MB/s", std::nullopt},
        {" 12MB/s", std::nullopt},
        {"-1MB/s", std::nullopt},
        {"+1MB/s", std::nullopt},
        {"1e6", std::nullopt},
        {"1,5MB/s", std::nullopt},
        {"12MB/h", std::nullopt},
        {"12MB/s/s", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(platform::ParseRate(text), bytes) << text;
    }
    // A NUL inside the text is not the end of it.
    EXPECT_EQ(platform::ParseRate(std::string_view("12MB\0/s", 7)), std::nullopt);
}

struct Grant {
    uint32_t at;
    uint64_t bytes;
};

// Every window of a second that starts at a grant: at most a tenth above the rate, and, for the
// windows that end before the run does, at most a tenth below it.
void ExpectRateInEverySecond(const std::vector<Grant>& grants, uint64_t rate) {
    ASSERT_FALSE(grants.empty());
    const uint32_t end = grants.back().at;
    size_t windows = 0;
    uint64_t bytes = 0;  // of the grants i to j - 1
    for (size_t i = 0, j = 0; i < grants.size(); bytes -= grants[i++].bytes) {
        for (; j < grants.size() && grants[j].at - grants[i].at < 1000; ++j) {
            bytes += grants[j].bytes;
        }
        ASSERT_LE(bytes, rate * 11 / 10) << "the second from " << grants[i].at;
        if (end - grants[i].at >= 1000) {
            ++windows;
            ASSERT_GE(bytes, rate * 9 / 10) << "the second from " << grants[i].at;
        }
    }
    EXPECT_GT(windows, 0u);
}

TEST(RateLimiter, KeepsToTheRateOverEverySecond) {
    struct Case {
        uint64_t rate;
        std::vector<uint64_t> pieces;  // taken in turn
        uint32_t runMs = 10000;
    };
    const Case cases[] = {
        {1000000, {100000}},                         // pieces of a whole burst
        {1000000, {65536, 1000, 37000, 1}},          // mixed, none above a burst
        {12500000, {65536}},                         // 100 Mbit/s in the update job's blocks
        {1000, {100, 1, 50}},                        // 1 kB/s: bursts of 100 bytes
        {3000000000, {65536, 1048576, 4096}, 3000},  // more than a millisecond's worth at once
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " B/s");
        FakeClock clock;
        rate::Limiter limiter(c.rate, &clock);
        EXPECT_EQ(limiter.Burst(), c.rate / 10);
        std::vector<Grant> grants;
        const uint32_t start = clock.TickCount();
        for (size_t i = 0; clock.TickCount() - start < c.runMs; ++i) {
            const uint64_t piece = c.pieces[i % c.pieces.size()];
            ASSERT_TRUE(limiter.Acquire(piece, {}));
            grants.push_back({clock.TickCount(), piece});
        }
        ExpectRateInEverySecond(grants, c.rate);
    }
}

TEST(RateLimiter, TakersOnSeveralThreadsShareOneRate) {
    // On the replaceable clock, as the upload jobs of a run use it.
    ScopedFakeClock clock;
    constexpr uint64_t kRate = 2000000;
    rate::Limiter limiter(kRate);
    const std::vector<uint64_t> pieces = {65536, 16384, 4096, 1000};
    const uint32_t start = clock->TickCount();
    constexpr uint32_t kRunMs = 20000;
    std::vector<uint64_t> bytes(pieces.size());
    std::vector<int> grants(pieces.size());
    std::vector<std::thread> takers;
    for (size_t t = 0; t < pieces.size(); ++t) {
        takers.emplace_back([&, t] {
            while (clock->TickCount() - start < kRunMs) {
                if (!limiter.Acquire(pieces[t], {})) return;
                bytes[t] += pieces[t];
                ++grants[t];
            }
        });
    }
    for (auto& taker : takers) taker.join();
    const double seconds = (clock->TickCount() - start) / 1000.0;
    uint64_t total = 0;
    for (uint64_t b : bytes) total += b;
    EXPECT_NEAR(total / seconds / kRate, 1.0, 0.1) << total << " bytes in " << seconds << " s";
    // Served in turn: none falls far behind in pieces, whatever its piece size (loosely: a
    // thread the machine leaves waiting misses its turns).
    const int most = *std::max_element(grants.begin(), grants.end());
    for (size_t t = 0; t < pieces.size(); ++t) {
        EXPECT_GE(grants[t], most / 3) << "pieces of " << pieces[t];
    }
}

TEST(RateLimiter, ALargePieceIsNotStarvedBySmallOnes) {
    ScopedFakeClock clock;
    constexpr uint64_t kRate = 1000000;
    rate::Limiter limiter(kRate);
    std::atomic<bool> done{false};
    std::atomic<int> smallGrants{0};
    std::vector<std::thread> small;
    for (int t = 0; t < 3; ++t) {
        small.emplace_back([&] {
            while (!done.load() && limiter.Acquire(100, [&] { return done.load(); })) ++smallGrants;
        });
    }
    while (smallGrants.load() < 100) std::this_thread::yield();
    // A whole burst at once, while the small takers keep the bucket near empty. Given up after
    // 10 s of real time, so that a starving limiter fails the test instead of hanging it.
    std::atomic<bool> giveUp{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        giveUp = true;
    });
    const uint32_t asked = clock->TickCount();
    const bool granted = limiter.Acquire(limiter.Burst(), [&] { return giveUp.load(); });
    const uint32_t waited = clock->TickCount() - asked;
    done = true;
    for (auto& t : small) t.join();
    watchdog.join();
    ASSERT_TRUE(granted) << "still waiting after 10 s of real time";
    // A burst's time (100 ms) and the few pieces queued before it; loosely, as the other
    // threads move the clock on between this one's reading it and asking.
    EXPECT_LT(waited, 500u);
}

TEST(RateLimiter, StopEndsAWaitAndTakesNothing) {
    // Sleeps take real time and fake time stands still: without a stop the waits never end.
    ScopedFakeClock clock;
    clock->SleepInRealTime();
    rate::Limiter limiter(1000);  // bursts of 100 bytes
    ASSERT_TRUE(limiter.Acquire(100, {}));
    EXPECT_TRUE(limiter.Acquire(0, {}));
    std::atomic<bool> stop{false};
    const auto stopped = [&] { return stop.load(); };
    // The head of the queue waits on the clock, the second one behind it.
    std::vector<std::thread> takers;
    std::atomic<int> ended{0};
    std::atomic<int> granted{0};
    for (int t = 0; t < 2; ++t) {
        takers.emplace_back([&] {
            if (limiter.Acquire(60, stopped)) ++granted;
            ++ended;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ended.load(), 0);
    const auto asked = std::chrono::steady_clock::now();
    stop = true;
    for (auto& t : takers) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(granted.load(), 0);
    // A stop already asked for ends a call before it waits.
    EXPECT_FALSE(limiter.Acquire(1, stopped));
    // Nothing was taken by the stopped calls: a burst's time later, a whole burst goes at once.
    clock->Advance(100);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(limiter.Acquire(
        100, [&] { return std::chrono::steady_clock::now() - before > std::chrono::seconds(1); }));
}

}  // namespace
