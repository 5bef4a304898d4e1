/*
 * Decides whether an instant lies within a daily span of local hours and when that span next
 * opens. Parse turns the option texts into minutes after midnight and a time zone, and reports a
 * bad value through error. Allows and NextOpening then try several calendar days through Span,
 * which turns one local day into an opening and a closing instant, so midnight crossings and clock
 * changes are settled there. The remaining functions format hours, instants and waits for display.
 */
#include "workers/Window.h"

#include <date/tz.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace fleet {
namespace {

using std::chrono::minutes;

// Outside text as an error shows it: printable ASCII, at most 40 characters.
std::string Shown(std::string_view text) {
    constexpr size_t Most = 40;
    std::string shown;
    for (size_t i = 0; i < text.size() && i < Most; ++i) {
        const char c = text[i];
        shown += c >= 0x20 && c < 0x7f ? c : '?';
    }
    if (text.size() > Most) shown += "...";
    return shown;
}

// Reads two characters without a bounds check, so the caller must have checked the length first.
bool Digits2(std::string_view text, size_t at, int& value) {
    const char a = text[at], b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return false;
    value = (a - '0') * 10 + (b - '0');
    return true;
}

// A name as the zone database spells them (Europe/Berlin, Etc/GMT+5): never a path of its own.
bool ZoneNameReads(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '/' ||
        name.find("..") != std::string_view::npos) {
        return false;
    }
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

const date::time_zone* Locate(std::string_view name) {
    if (!ZoneNameReads(name)) return nullptr;
    // locate_zone throws for a name it does not know; null gives callers a single failure to test.
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// The machine's local zone as the C library takes it: TZ when set (":Name", a path into the
// zone folder, empty for UTC), else /etc/localtime.
const date::time_zone* LocalZone(std::string& error, const std::string& zoneOption) {
    // A TZ that is set but unusable is an error and does not fall back to /etc/localtime.
    if (const char* tz = std::getenv("TZ")) {
        std::string_view name(tz);
        if (!name.empty() && name.front() == ':') name.remove_prefix(1);
        constexpr std::string_view Folder = "/usr/share/zoneinfo/";
        // ":/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin" here. A path elsewhere
        // keeps its leading slash, which Locate refuses.
        if (name.substr(0, Folder.size()) == Folder) name.remove_prefix(Folder.size());
        if (name.empty()) name = "Etc/UTC";
        if (const date::time_zone* zone = Locate(name)) return zone;
        error = "the local time zone TZ=" + Shown(tz) +
                " is no zone name the machine knows: give " + zoneOption;
        return nullptr;
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        error = "the machine's local time zone (/etc/localtime) cannot be read: give " + zoneOption;
        return nullptr;
    }
}

}  // namespace

bool Window::ParseHours(std::string_view text, int& start, int& end, std::string& error,
                        const std::string& option) {
    int h1 = 0, m1 = 0, h2 = 0, m2 = 0;
    // The length test must come first: it keeps the fixed positions that follow inside the text.
    if (text.size() != 11 || text[2] != ':' || text[5] != '-' || text[8] != ':' ||
        !Digits2(text, 0, h1) || !Digits2(text, 3, m1) || !Digits2(text, 6, h2) ||
        !Digits2(text, 9, m2)) {
        error = option + " takes hours as HH:MM-HH:MM (such as 22:00-05:00): " + Shown(text);
        return false;
    }
    if (h1 > 23 || m1 > 59 || h2 > 23 || m2 > 59) {
        error = option + " takes times of day from 00:00 to 23:59: " + Shown(text);
        return false;
    }
    // Span would read equal times as a full 24 hours, since an end not after the start falls on
    // the next day.
    if (h1 == h2 && m1 == m2) {
        error = option + " needs an end other than its start: " + Shown(text);
        return false;
    }
    // 22:00-05:00 is stored as 1320 and 300.
    start = h1 * 60 + m1;
    end = h2 * 60 + m2;
    return true;
}

std::optional<Window> Window::Parse(std::string_view text, const std::string& zone,
                                    std::string& error, const std::string& option,
                                    const std::string& zoneOption) {
    Window window;
    if (!ParseHours(text, window.start_, window.end_, error, option)) return std::nullopt;
    if (zone.empty()) {
        window.zone_ = LocalZone(error, zoneOption);
    } else {
        window.zone_ = Locate(zone);
        if (window.zone_ == nullptr) {
            error = zoneOption +
                    " takes a time zone name such as Europe/Berlin; unknown zone: " + Shown(zone);
        }
    }
    // Whichever branch failed has already filled error.
    if (window.zone_ == nullptr) return std::nullopt;
    window.zoneName_ = zone;
    return window;
}

// day counts local calendar days from 1970-01-01. With 1320 and 300 the end is not after the
// start, so the span closes at 05:00 on the following day.
void Window::Span(long day, Time& open, Time& close) const {
    const date::local_days d{date::days{day}};
    const date::local_days closeDay = end_ > start_ ? d : d + date::days{1};
    // A time the clock skips maps to the instant after the skipped span; one it shows twice, to
    // the first time.
    open = zone_->to_sys(d + minutes(start_), date::choose::earliest);
    close = zone_->to_sys(closeDay + minutes(end_), date::choose::earliest);
}

bool Window::Allows(Time now) const {
    const long day = date::floor<date::days>(zone_->to_local(now)).time_since_epoch().count();
    // Yesterday's span may still be open: at 02:00, hours of 22:00-05:00 are covered only by the
    // span that began the day before.
    for (long d = day - 1; d <= day; ++d) {
        Time open, close;
        Span(d, open, close);
        // The closing instant itself is outside, so at exactly 05:00 the answer is no.
        if (open <= now && now < close) return true;
    }
    return false;
}

Window::Time Window::NextOpening(Time now) const {
    if (Allows(now)) return now;
    const long day = date::floor<date::days>(zone_->to_local(now)).time_since_epoch().count();
    std::optional<Time> next;
    // Looking past tomorrow leaves a later candidate when a clock change removes one day's hours.
    for (long d = day - 1; d <= day + 2; ++d) {
        Time open, close;
        Span(d, open, close);
        // Hours that a clock change swallows whole do not open that day.
        if (open > now && open < close && (!next || open < *next)) next = open;
    }
    // With no opening found among those days, the caller gets a time one day ahead.
    return next ? *next : now + std::chrono::hours(24);
}

std::string Window::Text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d-%02d:%02d", start_ / 60, start_ % 60, end_ / 60,
                  end_ % 60);
    return text;
}

std::string Window::ClockText(Time t) const {
    const auto local = zone_->to_local(date::floor<std::chrono::seconds>(t));
    // Minutes since local midnight, rounded down: 22:00:59 shows as 22:00.
    const auto since = date::floor<minutes>(local - date::floor<date::days>(local)).count();
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(since / 60 % 24),
                  static_cast<int>(since % 60));
    return text;
}

std::string WaitText(std::chrono::system_clock::duration wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    // Rounds up to whole minutes and shows at least one: 61 seconds give (61 + 59) / 60 = 2, and a
    // wait already over gives "1m".
    const long long total = seconds <= 0 ? 1 : (seconds + 59) / 60;
    const long long h = total / 60, m = total % 60;
    return h > 0 ? std::to_string(h) + "h " + std::to_string(m) + "m" : std::to_string(m) + "m";
}

}  // namespace fleet
