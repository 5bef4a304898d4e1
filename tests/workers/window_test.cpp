// The hours cameras may start in: inside and outside, crossing midnight, the edges, the next
// opening, named zones, days whose clock jumps, and hostile texts.
#include "workers/Window.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using Time = fleet::Window::Time;

// An instant given as UTC, "YYYY-MM-DD HH:MM".
Time Utc(const char* text) {
    std::tm tm{};
    EXPECT_NE(nullptr, strptime(text, "%Y-%m-%d %H:%M", &tm)) << text;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

fleet::Window Hours(const char* text, const std::string& zone) {
    std::string error;
    const std::optional<fleet::Window> window = fleet::Window::Parse(text, zone, error);
    EXPECT_TRUE(window) << error;
    EXPECT_EQ("", error);
    return *window;
}

TEST(FleetWindow, AllowsAndNextOpening) {
    const struct {
        const char* Hours;
        const char* Zone;
        const char* Now;  // UTC
        bool Allows;
        const char* Opening;  // UTC; when not allowed
    } cases[] = {
        // Crossing midnight; start inclusive, end exclusive.
        {"22:00-05:00", "UTC", "2026-01-10 21:59", false, "2026-01-10 22:00"},
        {"22:00-05:00", "UTC", "2026-01-10 22:00", true, nullptr},
        {"22:00-05:00", "UTC", "2026-01-10 23:59", true, nullptr},
        {"22:00-05:00", "UTC", "2026-01-11 00:00", true, nullptr},
        {"22:00-05:00", "UTC", "2026-01-11 04:59", true, nullptr},
        {"22:00-05:00", "UTC", "2026-01-11 05:00", false, "2026-01-11 22:00"},
        {"22:00-05:00", "Etc/UTC", "2026-01-11 12:00", false, "2026-01-11 22:00"},
        // Within one day.
        {"08:00-17:00", "UTC", "2026-01-10 07:59", false, "2026-01-10 08:00"},
        {"08:00-17:00", "UTC", "2026-01-10 08:00", true, nullptr},
        {"08:00-17:00", "UTC", "2026-01-10 16:59", true, nullptr},
        {"08:00-17:00", "UTC", "2026-01-10 17:00", false, "2026-01-11 08:00"},
        {"22:00-00:00", "UTC", "2026-01-10 23:59", true, nullptr},
        {"22:00-00:00", "UTC", "2026-01-11 00:00", false, "2026-01-11 22:00"},
        {"00:00-00:01", "UTC", "2026-12-31 23:59", false, "2027-01-01 00:00"},
        // The same instants in New York (UTC-5 in January): 23:00 UTC is 18:00 there.
        {"22:00-05:00", "America/New_York", "2026-01-10 23:00", false, "2026-01-11 03:00"},
        {"22:00-05:00", "America/New_York", "2026-01-11 03:00", true, nullptr},
        {"22:00-05:00", "America/New_York", "2026-01-11 09:59", true, nullptr},
        {"22:00-05:00", "America/New_York", "2026-01-11 10:00", false, "2026-01-12 03:00"},
        // Berlin, 29 March 2026: at 01:00 UTC the clock goes from 02:00 to 03:00. A start of
        // 02:30 that day opens at the first instant after the skipped hour; the day before
        // as usual (CET, UTC+1).
        {"02:30-06:00", "Europe/Berlin", "2026-03-28 01:29", false, "2026-03-28 01:30"},
        {"02:30-06:00", "Europe/Berlin", "2026-03-29 00:59", false, "2026-03-29 01:00"},
        {"02:30-06:00", "Europe/Berlin", "2026-03-29 01:00", true, nullptr},
        {"02:30-06:00", "Europe/Berlin", "2026-03-29 03:59", true, nullptr},
        {"02:30-06:00", "Europe/Berlin", "2026-03-29 04:00", false, "2026-03-30 00:30"},
        // Hours inside the skipped one do not open that day.
        {"02:10-02:50", "Europe/Berlin", "2026-03-29 00:30", false, "2026-03-30 00:10"},
        // 25 October 2026: at 01:00 UTC the clock goes from 03:00 back to 02:00. The hours open
        // the first time it shows 02:30 and stay open through the repeated hour.
        {"02:30-05:00", "Europe/Berlin", "2026-10-25 00:29", false, "2026-10-25 00:30"},
        {"02:30-05:00", "Europe/Berlin", "2026-10-25 00:30", true, nullptr},
        {"02:30-05:00", "Europe/Berlin", "2026-10-25 01:15", true, nullptr},
        {"02:30-05:00", "Europe/Berlin", "2026-10-25 03:59", true, nullptr},
        {"02:30-05:00", "Europe/Berlin", "2026-10-25 04:00", false, "2026-10-26 01:30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Hours) + " " + c.Zone + " at " + c.Now);
        const fleet::Window window = Hours(c.Hours, c.Zone);
        const Time now = Utc(c.Now);
        EXPECT_EQ(c.Allows, window.Allows(now));
        const Time opening = c.Opening != nullptr ? Utc(c.Opening) : now;
        EXPECT_EQ(opening, window.NextOpening(now));
        EXPECT_TRUE(window.Allows(window.NextOpening(now)));
        EXPECT_EQ(c.Hours, window.Text());
    }
}

TEST(FleetWindow, ClockAndWaitTexts) {
    const fleet::Window berlin = Hours("22:00-05:00", "Europe/Berlin");
    EXPECT_EQ("23:00", berlin.ClockText(Utc("2026-01-10 22:00")));
    EXPECT_EQ("00:59", berlin.ClockText(Utc("2026-07-10 22:59")));
    using namespace std::chrono_literals;
    EXPECT_EQ("3h 12m", fleet::WaitText(3h + 12min));
    EXPECT_EQ("3h 12m", fleet::WaitText(3h + 11min + 1s));
    EXPECT_EQ("1m", fleet::WaitText(1s));
    EXPECT_EQ("1m", fleet::WaitText(0s));
    EXPECT_EQ("59m", fleet::WaitText(59min));
    EXPECT_EQ("24h 0m", fleet::WaitText(24h));
}

// The local zone is the C library's: TZ when set. Set here only while no thread runs.
TEST(FleetWindow, LocalTimeIsTheZoneOfTz) {
    const char* before = std::getenv("TZ");
    const std::string saved = before != nullptr ? before : "";
    setenv("TZ", "America/New_York", 1);
    std::string error;
    const auto local = fleet::Window::Parse("22:00-05:00", "", error);
    setenv("TZ", "Nowhere/Land", 1);
    std::string unknown;
    const auto none = fleet::Window::Parse("22:00-05:00", "", unknown);
    if (before != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    ASSERT_TRUE(local) << error;
    EXPECT_FALSE(local->Allows(Utc("2026-01-10 23:00")));
    EXPECT_TRUE(local->Allows(Utc("2026-01-11 03:00")));
    EXPECT_FALSE(none);
    EXPECT_NE(std::string::npos, unknown.find("TZ=Nowhere/Land")) << unknown;
    EXPECT_NE(std::string::npos, unknown.find("--window-tz")) << unknown;
}

TEST(FleetWindow, HostileTextsAreNamedInTheirError) {
    const std::string longText(100000, '1');
    const struct {
        std::string Hours;
        std::string Zone;
        std::string Named;  // what the error must hold
    } cases[] = {
        {"25:00-01:00", "UTC", "--window takes times of day from 00:00 to 23:59: 25:00-01:00"},
        {"22:60-01:00", "UTC", "23:59: 22:60-01:00"},
        {"22:00", "UTC", "--window takes hours as HH:MM-HH:MM (such as 22:00-05:00): 22:00"},
        {"22:00-22:00", "UTC", "--window needs an end other than its start: 22:00-22:00"},
        {"aa:bb-cc:dd", "UTC", "HH:MM-HH:MM (such as 22:00-05:00): aa:bb-cc:dd"},
        {"22:00-05:00 ", "UTC", ": 22:00-05:00 "},
        {"2:00-5:00", "UTC", ": 2:00-5:00"},
        {"+2:00-05:00", "UTC", ": +2:00-05:00"},
        {std::string("22:00-05:0\0", 11), "UTC", ": 22:00-05:0?"},
        {"22:00\n05:00", "UTC", ": 22:00?05:00"},
        {longText, "UTC", ": " + std::string(40, '1') + "..."},
        {"", "UTC", "HH:MM-HH:MM"},
        {"22:00-05:00", "Mars/Olympus_Mons",
         "--window-tz takes a time zone name such as "
         "Europe/Berlin; unknown zone: Mars/Olympus_Mons"},
        {"22:00-05:00", "../../../etc/passwd", "unknown zone: ../../../etc/passwd"},
        {"22:00-05:00", "/etc/localtime", "unknown zone: /etc/localtime"},
        {"22:00-05:00", std::string(5000, 'Z'), "unknown zone: " + std::string(40, 'Z') + "..."},
        {"22:00-05:00", "Europe/Berlin\x1b[2J", "unknown zone: Europe/Berlin?[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Hours.substr(0, 60) + " in " + c.Zone.substr(0, 60));
        std::string error;
        EXPECT_FALSE(fleet::Window::Parse(c.Hours, c.Zone, error));
        EXPECT_NE(std::string::npos, error.find(c.Named)) << error;
        EXPECT_LT(error.size(), 200u);
    }
}

}  // namespace
