// The simulated camera's parts that need no socket: the version after a restart, rate texts, and
// the pacing of upload reads on a simulated clock.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tools/simcam/RateLimit.h"
#include "tools/simcam/SimCamera.h"

namespace {

using simcam::TokenBucket;

TEST(SimCameraVersion, NextVersionCountsTheLastNumberUp) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.0.6", "1.0.7"},     {"1.0.9", "1.0.10"},      {"2.99", "2.100"},  {"9", "10"},
        {"1.2-rc3", "1.2-rc4"}, {"1.2-beta", "1.3-beta"}, {"beta", "beta.1"}, {"", "1"},
    };
    for (const auto& [old, next] : cases) {
        EXPECT_EQ(simcam::NextVersion(old), next) << old;
    }
}

TEST(SimCameraRate, ParsesRateTexts) {
    const std::pair<const char*, std::optional<uint64_t>> cases[] = {
        {"0", 0},
        {"12MB/s", 12000000},
        {"12MB", 12000000},
        {"1.5MB/s", 1500000},
        {"512KiB/s", 524288},
        {"2MiB/s", 2097152},
        {"1GiB/s", 1073741824},
        {"64kB/s", 64000},
        {"64KB/s", 64000},
        {"100Mbit/s", 12500000},
        {"800kbit", 100000},
        {"1Gbit/s", 125000000},
        {"1000", 1000},
        {"1000B/s", 1000},
        {"", std::nullopt},
        {"MB/s", std::nullopt},
        {"12Mb/s", std::nullopt},  // bits or bytes: ambiguous
        {"12 MB/s", std::nullopt},
        {"-1MB/s", std::nullopt},
        {"12MB/h", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(simcam::ParseRate(text), bytes) << text;
    }
}

// The camera's read loop on a simulated clock: wait (whole milliseconds, as poll does) while the
// bucket allows nothing, read what it allows or what the socket has, repeat.
std::chrono::duration<double> PacedReadTime(uint64_t rate, uint64_t total, uint64_t withHead,
                                            uint64_t socketHas) {
    using Clock = TokenBucket::Clock;
    const Clock::time_point start{};
    Clock::time_point now = start;
    TokenBucket bucket(rate, now);
    bucket.Spend(withHead);
    uint64_t read = withHead;
    while (read < total) {
        Clock::duration wait{};
        const uint64_t allowed =
            bucket.Allow(std::min<uint64_t>(256 * 1024, total - read), now, wait);
        if (allowed == 0) {
            now += std::chrono::ceil<std::chrono::milliseconds>(wait);
            continue;
        }
        const uint64_t n = std::min(allowed, socketHas);
        bucket.Spend(n);
        read += n;
        now += std::chrono::microseconds(20);  // the cost of one read
    }
    return now - start;
}

TEST(SimCameraRate, PacesReadsWithinAFewPercent) {
    struct Case {
        uint64_t rate;
        uint64_t total;
        uint64_t withHead;   // body bytes that came in with the request head
        uint64_t socketHas;  // most one read returns
    };
    const Case cases[] = {
        {12000000, 32u << 20, 0, 256 * 1024},           // 32 MiB at 12 MB/s
        {12000000, 32u << 20, 256 * 1024, 256 * 1024},  // a full first read with the head
        {12000000, 32u << 20, 0, 1024},                 // a sender in 1 KiB pieces
        {100000, 1u << 20, 0, 256 * 1024},              // 1 MiB at 100 kB/s
        {1000000000, 256u << 20, 0, 256 * 1024},        // 1 GB/s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.total << " bytes at " << c.rate << " B/s");
        const double expected = static_cast<double>(c.total) / static_cast<double>(c.rate);
        const double took = PacedReadTime(c.rate, c.total, c.withHead, c.socketHas).count();
        EXPECT_NEAR(took / expected, 1.0, 0.03) << took << " s";
    }
}

TEST(SimCameraRate, BucketStartsEmptyCapsBurstsAndRepaysDebtFirst) {
    using Clock = TokenBucket::Clock;
    using std::chrono::milliseconds;
    const Clock::time_point t0{};
    Clock::duration wait{};
    TokenBucket bucket(1000000, t0);  // 1 MB/s: bursts of 20000 bytes
    EXPECT_EQ(bucket.Burst(), 20000u);
    EXPECT_EQ(bucket.Allow(100, t0, wait), 0u);
    EXPECT_EQ(wait, std::chrono::microseconds(100));  // for the 100 bytes wanted
    EXPECT_EQ(bucket.Allow(1000000, t0, wait), 0u);
    EXPECT_EQ(wait, milliseconds(20));  // for a burst, not for all that is wanted
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(5), wait), 5000u);
    EXPECT_EQ(wait, Clock::duration::zero());
    EXPECT_EQ(bucket.Allow(1000, t0 + milliseconds(5), wait), 1000u);  // no more than wanted
    bucket.Spend(25000);                                               // 20000 in debt
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(24), wait), 0u);
    EXPECT_EQ(wait, milliseconds(21));  // the debt left, then a burst
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(35), wait), 10000u);
    // Idle time does not pile up beyond one burst.
    EXPECT_EQ(bucket.Allow(1000000, t0 + std::chrono::seconds(10), wait), 20000u);
}

}  // namespace
