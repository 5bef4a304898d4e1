// Versions compared as versions (numbers as numbers, a missing part as 0, a suffix after its bare
// numbers, text after every numbered version), the order's laws on a table, and version ranges:
// what parses, what is refused, what a range holds and when two ranges overlap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/Version.h"

namespace {

// Checks the version functions of camera/Version.h by tables, each row giving inputs and the
// expected answer. CompareVersions is tested first, since the later tables rest on its order:
// bounds are tightened, versions placed and ranges intersected by it. Sign cuts a comparison to
// -1, 0 or 1, so that a row can hold an exact value and a swapped pair is expected to give its
// negation. Range parses the texts used by the InRange and Overlap tests, while ParseRange calls
// the parser itself because it also needs the refusals.
int Sign(int v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(VersionTest, Order) {
    // Forty nines fit no built-in integer, so a comparison that converted the parts to numbers
    // would overflow here.
    const std::string longer(40, '9');
    struct Case {
        const char* A;
        const char* B;
        int Expected;
    };
    // The suffix rows form a chain: 1.0.7 < 1.0.7-beta < 1.0.7b < 1.0.8, with 1.0.7-beta also
    // before 1.0.7.1. In the row of long second parts the nines come first although '9' sorts
    // after '1' as a character: the longer number is the greater. An empty version counts as text,
    // so it follows "0" yet precedes "abc".
    const std::vector<Case> cases = {
        {"1.0.10", "1.0.6", 1},
        {"1.0.6", "1.0.10", -1},
        {"1.0", "1.0.0", 0},
        {"1", "1.0.0.0", 0},
        {"1.01", "1.1", 0},
        {"1.0.0.1", "1.0", 1},
        {"2", "1.99.99", 1},
        {"1.0.7", "1.0.7-beta", -1},
        {"1.0.7-beta", "1.0.7b", -1},
        {"1.0.7b", "1.0.8", -1},
        {"1.0.7-beta", "1.0.7.1", -1},
        {"1.0-beta", "1.0.0-beta", 0},
        {"1.0.", "1.0", 1},  // a dot without a digit after it is text
        {"99999999999999999999999", "99999999999999999999998", 1},
        {"0000000000000000000000001.2", "1.2", 0},
        {"1.99999999999999999999", "1.100000000000000000000", -1},
        {"9.1", "abc", -1},
        {"abc", "abd", -1},
        {"", "0", 1},
        {"", "abc", -1},
        {"", "", 0},
        {"1.0.7-beta", "1.0.7-Beta", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(camera::CompareVersions(c.A, c.B)), c.Expected) << c.A << " vs " << c.B;
        EXPECT_EQ(Sign(camera::CompareVersions(c.B, c.A)), -c.Expected) << c.B << " vs " << c.A;
    }
    // Both neighbours have 41 digits against 40, and the second starts with the smaller digit 1,
    // so length must decide before the digits do.
    EXPECT_GT(camera::CompareVersions(longer + "0", longer), 0);
    EXPECT_LT(camera::CompareVersions(longer, "1" + longer), 0);
}

// A strict weak order: equivalence, before and after agree for every pair and every triple.
TEST(VersionTest, OrderLaws) {
    // Different spellings of one version, such as "1" and "1.0.0" or "1.0.10" and "01.0.10", are
    // here so that the laws also meet equal but not identical strings. The byte \xff is negative
    // where char is signed.
    const std::vector<std::string> versions = {
        "",       "0",       "0.0",        "0.9",     "1",       "1.0.0",
        "1.0.6",  "1.0.7",   "1.0.7-beta", "1.0.7b",  "1.0.7.0", "1.0.7.",
        "1.0.10", "01.0.10", "1.10",       "2",       "10",      "12345678901234567890123",
        "abc",    "Abc",     "x1.0",       "1.0.7.1", "1.0.7b2", "1.0.7\xff",
    };
    auto cmp = [](const std::string& a, const std::string& b) {
        return Sign(camera::CompareVersions(a, b));
    };
    for (const auto& a : versions) {
        EXPECT_EQ(cmp(a, a), 0) << a;
        for (const auto& b : versions) {
            EXPECT_EQ(cmp(a, b), -cmp(b, a)) << a << " / " << b;
            for (const auto& c : versions) {
                if (cmp(a, b) <= 0 && cmp(b, c) <= 0) {
                    EXPECT_LE(cmp(a, c), 0) << a << " <= " << b << " <= " << c;
                }
                if (cmp(a, b) == 0 && cmp(b, c) == 0) {
                    EXPECT_EQ(cmp(a, c), 0) << a << " == " << b << " == " << c;
                }
                // The first check would still accept a equal to c; two strict steps must give a
                // strict result.
                if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                    EXPECT_LT(cmp(a, c), 0) << a << " < " << b << " < " << c;
                }
            }
        }
    }
}

// Uses EXPECT because ASSERT cannot return from a function with a value. A text that fails to
// parse marks the test failed and the caller goes on with the range as it stands.
camera::VersionRange Range(const std::string& text) {
    camera::VersionRange range;
    std::string error;
    EXPECT_TRUE(camera::ParseVersionRange(text, range, error)) << text << ": " << error;
    return range;
}

TEST(VersionTest, ParseRange) {
    struct Case {
        // Text is a std::string because one row holds a NUL byte; as a C string it would end there
        // and read as the valid "< 1.0".
        std::string Text;
        const char* Normal;  // nullptr: refused
    };
    // Accepted texts come back with at most one bound on each side: of ">= 1.0, > 1.2, < 3, <= 2"
    // the tighter "> 1.2, <= 2" remain. Inclusive bounds that meet become "=", in the lower one's
    // spelling. A range that can hold nothing is refused, as "> 1.0, < 1.0.0" is, its ends being
    // the same version.
    const std::vector<Case> cases = {
        {"< 1.5.0", "< 1.5.0"},
        {"<= 1.5", "<= 1.5"},
        {"> 1.0.6", "> 1.0.6"},
        {">= 1.5.0", ">= 1.5.0"},
        {"= 1.0.7", "= 1.0.7"},
        {"== 1.0.7", "= 1.0.7"},
        {"<1.5", "< 1.5"},
        {" \t>=1.0 ,<  2.0\t", ">= 1.0, < 2.0"},
        {">= 1.0, > 1.2, < 3, <= 2", "> 1.2, <= 2"},
        {">= 1.0, > 1.0.0", "> 1.0.0"},  // the exclusive bound is the tighter at the same version
        {"<= 2, < 2.0", "< 2.0"},
        {">= 1.0.7-beta", ">= 1.0.7-beta"},
        {">= 1.0, <= 1.0.0", "= 1.0"},
        {"", nullptr},
        {"   ", nullptr},
        {"1.5", nullptr},
        {"~ 1.5", nullptr},
        {"=> 1.5", nullptr},
        {"<", nullptr},
        {"< ", nullptr},
        {"< abc", nullptr},
        {"< -1", nullptr},
        {">= 1.0 < 2.0", nullptr},
        {">= 1.0,", nullptr},
        {", < 2", nullptr},
        {">= 1.0,, < 2", nullptr},
        {"< 1.0<2", nullptr},
        {"< 1.\n0", nullptr},
        {std::string("< 1.0\0", 6), nullptr},
        {"< 1.0\xc3\xa9", nullptr},
        {">= 2.0, < 1.0", nullptr},
        {"> 1.0, < 1.0.0", nullptr},
        {">= 1.0, < 1.0", nullptr},
        {"= 1.0, = 1.1", nullptr},
        {"< " + std::string(300, '1'), nullptr},
    };
    for (const auto& c : cases) {
        camera::VersionRange range;
        // A marker no row contains: a refusal must leave it in place, and a success must replace
        // it even when the text has no lower bound.
        range.Lower = camera::VersionRange::Bound{"untouched", true};
        std::string error;
        const bool ok = camera::ParseVersionRange(c.Text, range, error);
        if (c.Normal) {
            EXPECT_TRUE(ok) << c.Text << ": " << error;
            EXPECT_EQ(camera::VersionRangeText(range), c.Normal) << c.Text;
        } else {
            EXPECT_FALSE(ok) << c.Text;
            EXPECT_FALSE(error.empty()) << c.Text;
            // ASSERT, since the next line dereferences the bound.
            ASSERT_TRUE(range.Lower) << c.Text;
            EXPECT_EQ(range.Lower->Version, "untouched") << c.Text;
            // Some refused texts hold a newline, a NUL or non-ASCII bytes, which must not reach
            // the message raw.
            for (const char ch : error) {
                EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "unprintable in error for " << c.Text;
            }
        }
    }
    EXPECT_EQ(camera::VersionRangeText(camera::VersionRange{}), "*");
}

TEST(VersionTest, InRange) {
    struct Case {
        const char* Range;  // "" : the default range
        const char* Version;
        bool Expected;
    };
    // 1.5.0-beta sorts after 1.5.0, so "< 1.5.0" leaves it out. Text versions lie outside any
    // range with a bound: "abc" sorts after 1.0 and is still not in ">= 1.0".
    const std::vector<Case> cases = {
        {"< 1.5.0", "1.4.9", true},
        {"< 1.5.0", "1.5", false},
        {"< 1.5.0", "1.5.0-beta", false},
        {"< 1.5.0", "1.10", false},
        {"<= 1.5", "1.5.0", true},
        {"<= 1.5", "1.5.0.1", false},
        {"> 1.0.6", "1.0.10", true},
        {"> 1.0.6", "1.0.6", false},
        {"> 1.0.6", "1.0.6b", true},
        {">= 1.5.0", "1.5", true},
        {"= 1.0.7", "1.0.7.0", true},
        {"= 1.0.7", "1.0.7b", false},
        {">= 1.0, < 2.0", "1.9.9", true},
        {">= 1.0, < 2.0", "2.0", false},
        {">= 1.0, < 2.0", "0.9", false},
        {">= 1.0", "abc", false},
        {">= 1.0", "", false},
        {"< 1.0", "", false},
        {"", "abc", true},
        {"", "1.0", true},
    };
    for (const auto& c : cases) {
        // The parser refuses an empty text, so the default range is built directly.
        const camera::VersionRange range = *c.Range ? Range(c.Range) : camera::VersionRange{};
        EXPECT_EQ(camera::InRange(c.Version, range), c.Expected) << c.Version << " in " << c.Range;
    }
}

TEST(VersionTest, Overlap) {
    struct Case {
        const char* A;  // "" : the default range
        const char* B;
        bool Expected;
    };
    // Ranges that meet at one version overlap only if both ends include it. "> 1.0.7" and "<
    // 1.0.7b" do overlap, as 1.0.7-beta lies between them.
    const std::vector<Case> cases = {
        {"< 1.5.0", ">= 1.5.0", false},
        {"< 1.5", ">= 1.5.0", false},
        {"<= 1.5", ">= 1.5.0", true},
        {"<= 1.5", "> 1.5.0", false},
        {"= 1.5", "= 1.5.0", true},
        {"= 1.5", "= 1.5.1", false},
        {"< 2.0", "> 1.0", true},
        {">= 1.0, < 2.0", ">= 2.0, < 3.0", false},
        {">= 1.0, < 2.0", "> 1.9.9, < 3.0", true},
        {">= 1.0, < 2.0", "= 1.0.0", true},
        {">= 1.0, < 2.0", "< 1.0", false},
        {"", "< 1.0", true},
        {"", "", true},
        {"> 1.0.7", "< 1.0.7b", true},
    };
    for (const auto& c : cases) {
        const camera::VersionRange a = *c.A ? Range(c.A) : camera::VersionRange{};
        const camera::VersionRange b = *c.B ? Range(c.B) : camera::VersionRange{};
        EXPECT_EQ(camera::RangesOverlap(a, b), c.Expected) << c.A << " / " << c.B;
        EXPECT_EQ(camera::RangesOverlap(b, a), c.Expected) << c.B << " / " << c.A;
    }
}

}  // namespace
