#pragma once
// Firmware versions (a camera's ProdBuild, e.g. "1.0.7") compared as versions, and ranges of
// them ("< 1.5.0", ">= 1.0, < 2.0"). The fleet shows a camera's version as
// "<ProdNbr>-<ProdBuild>"; everything here takes the ProdBuild alone.
//
// The order, one total preorder used everywhere versions are sorted, filtered or matched:
// - A numbered version starts with a digit: dot-separated numeric parts, then an optional text
//   suffix (whatever follows the last part that is digits: "-beta" in "1.0.7-beta", "b" in
//   "1.0.7b").
// - Numeric parts compare as numbers of any length (leading zeros ignored, so 1.01 == 1.1), part
//   by part; a missing part counts as 0 (1.0 == 1.0.0), so 1.0.10 is after 1.0.6.
// - With equal numbers, the bare numbers come first and suffixes compare byte by byte:
//   1.0.7 < 1.0.7-beta < 1.0.7b < 1.0.8. A suffix marks a later build of the same numbers here,
//   the way cameras name fix builds ("1.0.7b"); there is no pre-release notion.
// - Text that does not start with a digit (the empty text included) comes after every numbered
//   version, byte by byte among itself.
#include <optional>
#include <string>
#include <string_view>

namespace camera {

// <0 when a is before b, 0 when they are the same version, >0 when a is after b.
int CompareVersions(std::string_view a, std::string_view b);

// True when version starts with a digit (has numeric parts), so that a range can hold it.
bool IsNumberedVersion(std::string_view version);

// An interval of the version order: a conjunction of bounds, each absent bound open-ended. The
// default range (no bound) holds every version.
struct VersionRange {
    struct Bound {
        std::string Version;     // a numbered version
        bool Inclusive = false;  // <= / >= rather than < / >
    };
    std::optional<Bound> Lower;
    std::optional<Bound> Upper;

    bool Any() const { return !Lower && !Upper; }
};

// Parses "< 1.5.0", "<= 1.5", "> 1.0.6", ">= 1.5.0", "= 1.0.7", "== 1.0.7", or several of those
// joined by commas (all must hold: ">= 1.0, < 2.0"); blanks around operators, versions and
// commas are allowed. Versions must be numbered and hold only letters, digits and . - _ + ~.
// A conjunction that no version satisfies (">= 2, < 1") is refused. On failure range is left as
// it was and error says why (without echoing anything that is not printable).
bool ParseVersionRange(std::string_view text, VersionRange& range, std::string& error);

// The range as text, ">= 1.0, < 2.0" (the tightest bounds); "*" for the default range.
std::string VersionRangeText(const VersionRange& range);

// True when range holds version. A range with a bound holds numbered versions only: a camera
// that reports text without numbers is never taken for one inside "< 2.0".
bool InRange(std::string_view version, const VersionRange& range);

// True when some version lies in both ranges (bounds taken exactly: "< 1.5" and ">= 1.5" do not
// overlap, "<= 1.5" and ">= 1.5.0" do).
bool RangesOverlap(const VersionRange& a, const VersionRange& b);

}  // namespace camera
