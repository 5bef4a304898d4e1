#pragma once
// The hours of the day in which cameras may start, in one time zone: "22:00-05:00" holds from
// 22:00 (inclusive) to 05:00 (exclusive) the next morning. No Qt.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace fleet {

class Window {
  public:
    using Time = std::chrono::system_clock::time_point;

    // The hours of text ("HH:MM-HH:MM", 00:00..23:59, start and end differ; crossing midnight
    // allowed) in zone (a zone name such as Europe/Berlin; empty: the machine's local time, as
    // TZ or /etc/localtime say). Nothing, with error naming option (or zoneOption) and the
    // text, when either does not read.
    static std::optional<Window> Parse(std::string_view text, const std::string& zone,
                                       std::string& error, const std::string& option = "--window",
                                       const std::string& zoneOption = "--window-tz");
    // The minutes after midnight of start and end in text; false (error naming option and the
    // text) when it is no HH:MM-HH:MM. No zone needed.
    static bool ParseHours(std::string_view text, int& start, int& end, std::string& error,
                           const std::string& option = "--window");

    // The hours open at the first instant the zone's clock shows start on a day and close at the
    // first instant it shows end. A start the clock skips that day (a change to summer time)
    // opens at the first instant after the skipped span.
    bool Allows(Time now) const;
    // now when it allows now, else the instant the hours open next.
    Time NextOpening(Time now) const;
    // "22:00-05:00"
    std::string Text() const;
    // The zone's name as given; empty: local time.
    const std::string& Zone() const { return zoneName_; }
    // The zone's clock at t, "HH:MM".
    std::string ClockText(Time t) const;

  private:
    Window() = default;
    // The span of the hours that open on the zone's local day (days since 1970-01-01).
    void Span(long day, Time& open, Time& close) const;

    int start_ = 0;  // minutes after midnight
    int end_ = 0;
    const date::time_zone* zone_ = nullptr;
    std::string zoneName_;
};

// "3h 12m", "12m" (rounded up to a whole minute, at least 1m).
std::string WaitText(std::chrono::system_clock::duration wait);

}  // namespace fleet
