/*
 * Orders firmware-style version strings and parses, prints and tests ranges built from them.
 * CompareVersions is the base of everything else: it splits numbered versions into digit runs and
 * a suffix, and both the narrowing of bounds and the membership test rely on its order.
 * ParseVersionRange folds each comma-separated comparison into at most one lower and one upper
 * bound, so a range is always a single interval. RangesOverlap reuses the same narrowing to
 * intersect two ranges. No state is kept between calls.
 */
#include "camera/Version.h"

#include <algorithm>
#include <vector>

namespace camera {

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// A numbered version taken apart: its digit runs (leading zeros stripped, so "0" and "00" are
// both empty, i.e. zero) and the text after them.
struct Parts {
    // Views into the text given to Split, which must outlive the Parts.
    std::vector<std::string_view> Numbers;
    std::string_view Suffix;
};

// Walks the digit runs from the front and leaves everything after the last one as the suffix:
// "1.02b3" gives the numbers "1" and "2" and the suffix "b3".
Parts Split(std::string_view v) {
    Parts p;
    size_t i = 0;
    while (i < v.size() && IsDigit(v[i])) {
        size_t start = i;
        while (i < v.size() && IsDigit(v[i])) ++i;
        std::string_view run = v.substr(start, i - start);
        // A run of zeros alone makes find_first_not_of return npos; the min turns that into the
        // whole run, since removing more than the view holds is undefined.
        run.remove_prefix(std::min(run.find_first_not_of('0'), run.size()));
        p.Numbers.push_back(run);
        // A dot continues the numbers only when a digit follows it; otherwise it starts the
        // suffix ("1.0." has the suffix ".").
        if (i + 1 < v.size() && v[i] == '.' && IsDigit(v[i + 1])) {
            ++i;
        } else {
            break;
        }
    }
    p.Suffix = v.substr(i);
    return p;
}

// Digit runs without leading zeros compare by length, then digit by digit: no overflow.
int CompareNumbers(std::string_view a, std::string_view b) {
    // Without leading zeros the longer run is the greater number, so "10" beats "9" although '1'
    // sorts before '9'. An empty run, zero, is below every other.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int CompareText(std::string_view a, std::string_view b) {
    const int c = a.compare(b);  // char_traits<char>::compare: unsigned byte order
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Puts candidate in place of bound when it is the tighter one. lower: a lower bound (the
// greater version is tighter), else an upper one. At the same version the exclusive bound is.
void Tighten(std::optional<VersionRange::Bound>& bound, const VersionRange::Bound& candidate,
             bool lower) {
    if (!bound) {
        bound = candidate;
        return;
    }
    const int c = CompareVersions(candidate.Version, bound->Version);
    // With both bounds inclusive at the same version the earlier one stays, so ">= 1.0, >= 1.0.0"
    // keeps the spelling "1.0"; "> 1.0" after ">= 1.0" replaces it.
    if ((lower ? c > 0 : c < 0) || (c == 0 && !candidate.Inclusive)) bound = candidate;
}

// True when no version lies between the bounds. The order is taken as dense: "> 1.0, < 1.0.0.1"
// is kept though no camera may ever report a version inside it.
bool Empty(const VersionRange& r) {
    if (!r.Lower || !r.Upper) return false;
    const int c = CompareVersions(r.Lower->Version, r.Upper->Version);
    // Equal bounds leave exactly one version, and only when both include it: ">= 1.0, <= 1.0"
    // holds 1.0, while "> 1.0, <= 1.0" holds nothing.
    return c > 0 || (c == 0 && !(r.Lower->Inclusive && r.Upper->Inclusive));
}

// Blanks and comparison signs are left out, so ">= 1.0 < 2.0" fails here instead of being taken as
// one odd version.
bool IsVersionChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_' || c == '+' || c == '~';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

constexpr size_t kMaxRangeText = 256;

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
    const bool numberedA = IsNumberedVersion(a);
    const bool numberedB = IsNumberedVersion(b);
    // Every numbered version sorts before every one that does not start with a digit; two of the
    // latter compare as plain text.
    if (numberedA != numberedB) return numberedA ? -1 : 1;
    if (!numberedA) return CompareText(a, b);
    const Parts pa = Split(a);
    const Parts pb = Split(b);
    const size_t n = std::max(pa.Numbers.size(), pb.Numbers.size());
    for (size_t i = 0; i < n; ++i) {
        // A missing number counts as zero, so "1.0" and "1.0.0" are equal.
        const std::string_view x = i < pa.Numbers.size() ? pa.Numbers[i] : std::string_view();
        const std::string_view y = i < pb.Numbers.size() ? pb.Numbers[i] : std::string_view();
        if (const int c = CompareNumbers(x, y); c != 0) return c;
    }
    // Reached only when all numbers match. An empty suffix sorts first, so "1.0" is below "1.0b",
    // and also below "1.0-rc1".
    return CompareText(pa.Suffix, pb.Suffix);
}

bool IsNumberedVersion(std::string_view version) {
    return !version.empty() && IsDigit(version.front());
}

bool ParseVersionRange(std::string_view text, VersionRange& range, std::string& error) {
    if (text.size() > kMaxRangeText) {
        error = "the range is longer than " + std::to_string(kMaxRangeText) + " characters";
        return false;
    }
    // Done before any message quotes the input, so quoted parts hold only printable ASCII and
    // tabs.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            if (c == '\t') continue;
            error = "the range holds a character that is not printable ASCII";
            return false;
        }
    }
    if (Trim(text).empty()) {
        error = "the range is empty";
        return false;
    }
    // Built aside, so range keeps its old value on every failure.
    VersionRange parsed;
    size_t start = 0;
    while (true) {
        // After a trailing comma start equals text.size(), where substr still gives an empty view;
        // that empty part is then refused below.
        const size_t comma = text.find(',', start);
        const std::string_view part =
            Trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (part.empty()) {
            error = "a comparison is missing between commas or at either end";
            return false;
        }
        size_t opLength = 0;
        bool lower = false, upper = false, inclusive = false;
        // Two-character signs must be tried first: "<= 2" would otherwise match '<' and leave "=
        // 2" as its version.
        if (part.starts_with("<=")) {
            opLength = 2, upper = true, inclusive = true;
        } else if (part.starts_with(">=")) {
            opLength = 2, lower = true, inclusive = true;
        } else if (part.starts_with("==")) {
            // Equality is stored as two inclusive bounds at the same version, so no later step
            // needs a case for it.
            opLength = 2, lower = upper = inclusive = true;
        } else if (part.starts_with('<')) {
            opLength = 1, upper = true;
        } else if (part.starts_with('>')) {
            opLength = 1, lower = true;
        } else if (part.starts_with('=')) {
            opLength = 1, lower = upper = inclusive = true;
        } else {
            error = "\"" + std::string(part) +
                    "\" does not start with a comparison (<, <=, >, >=, = or ==)";
            return false;
        }
        const std::string_view version = Trim(part.substr(opLength));
        if (version.empty()) {
            error = "\"" + std::string(part) + "\" has no version after its comparison";
            return false;
        }
        if (!IsNumberedVersion(version)) {
            error =
                "\"" + std::string(version) + "\" is not a version (it must start with a digit)";
            return false;
        }
        if (!std::all_of(version.begin(), version.end(), IsVersionChar)) {
            error = "\"" + std::string(part) +
                    "\" has a character other than letters, digits and . - _ + ~ in its version" +
                    " (a missing comma?)";
            return false;
        }
        const VersionRange::Bound bound{std::string(version), inclusive};
        if (lower) Tighten(parsed.Lower, bound, true);
        if (upper) Tighten(parsed.Upper, bound, false);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    // Checked once all parts are folded in, as a contradiction such as "> 2, < 1" shows only in
    // the combined bounds.
    if (Empty(parsed)) {
        error = "no version satisfies \"" + std::string(Trim(text)) + "\"";
        return false;
    }
    range = std::move(parsed);
    return true;
}

// Writes the narrowed bounds, not the text they were parsed from: "> 1, > 2" comes back as "> 2".
// The "*" is for display, as ParseVersionRange refuses it.
std::string VersionRangeText(const VersionRange& range) {
    if (range.Any()) return "*";
    if (range.Lower && range.Upper && range.Lower->Inclusive && range.Upper->Inclusive &&
        CompareVersions(range.Lower->Version, range.Upper->Version) == 0) {
        return "= " + range.Lower->Version;
    }
    std::string text;
    if (range.Lower) text = (range.Lower->Inclusive ? ">= " : "> ") + range.Lower->Version;
    if (range.Upper) {
        if (!text.empty()) text += ", ";
        text += (range.Upper->Inclusive ? "<= " : "< ") + range.Upper->Version;
    }
    return text;
}

bool InRange(std::string_view version, const VersionRange& range) {
    if (range.Any()) return true;
    // Text versions sort above all numbered ones and would otherwise satisfy any range with only a
    // lower bound, such as ">= 1.0".
    if (!IsNumberedVersion(version)) return false;
    if (range.Lower) {
        const int c = CompareVersions(version, range.Lower->Version);
        if (c < 0 || (c == 0 && !range.Lower->Inclusive)) return false;
    }
    if (range.Upper) {
        const int c = CompareVersions(version, range.Upper->Version);
        if (c > 0 || (c == 0 && !range.Upper->Inclusive)) return false;
    }
    return true;
}

// Intersects the ranges by tightening a copy of a with the bounds of b. ">= 1, < 2" and ">= 2"
// meet at 2 with one side exclusive, so they do not overlap.
bool RangesOverlap(const VersionRange& a, const VersionRange& b) {
    VersionRange both = a;
    if (b.Lower) Tighten(both.Lower, *b.Lower, true);
    if (b.Upper) Tighten(both.Upper, *b.Upper, false);
    return !Empty(both);
}

}  // namespace camera
