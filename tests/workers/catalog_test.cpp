// The package catalog: a sound two-step catalog's lookups, each kind of fault named with its
// line (and several at once), hostile text refused cleanly, and when two product patterns can
// name the same camera.
#include "workers/Catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

namespace {

// SHA-256 of "test".
const std::string kTestHash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Puts one error on a line. The newline after the last one matters to the exact comparison in
// HostileFiles.
std::string Joined(const std::vector<std::string>& errors) {
    std::string text;
    for (const auto& e : errors) text += e + "\n";
    return text;
}

// SC-100 goes to 1.5.0 and from there to 2.0.0, and a pattern covers other models. The table puts
// the same product and version through Path, For and IsCurrent, so their answers must agree.
TEST(CatalogTest, TwoStepCatalog) {
    testsupport::TempDir dir("tw-catalog");
    std::filesystem::create_directory(dir.Path() / "fw");
    dir.Write("fw/sc100-1.5.0.pck", "test");
    dir.Write("fw/sc100-2.0.0.pck", "second");
    dir.Write("fw/sc2-3.0.pck", "third");
    std::string upper = kTestHash;
    // The cast is needed because toupper is undefined for a negative char. The hash goes into the
    // catalog in capitals, to show below that it is accepted and stored in lower case.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string file = dir.Write("catalog.yaml",
                                       "# the site's packages\n"
                                       "packages:\n"
                                       "  - product: SC-100\n"
                                       "    file: fw/sc100-1.5.0.pck\n"
                                       "    version: 1.5.0\n"
                                       "    from: \"< 1.5.0\"\n"
                                       "    sha256: " +
                                           upper +
                                           "\n"
                                           "  - product: SC-100\n"
                                           "    file: fw/sc100-2.0.0.pck\n"
                                           "    version: 2.0.0\n"
                                           "    from: \">= 1.5.0\"\n"
                                           "  - {product: \"SC-2??\", file: fw/sc2-3.0.pck, "
                                           "version: \"3.0\"}\n");
    fleet::Catalog catalog;
    ASSERT_TRUE(catalog.Load(file)) << Joined(catalog.Errors());
    ASSERT_EQ(catalog.Entries().size(), 3u);
    const auto& first = catalog.Entries()[0];
    EXPECT_EQ(first.Line, 3);
    EXPECT_EQ(first.Sha256, kTestHash);
    EXPECT_EQ(first.Path, dir.Path() / "fw/sc100-1.5.0.pck");
    EXPECT_EQ(catalog.Entries()[2].Line, 12);

    struct Case {
        const char* Product;
        const char* Version;
        std::vector<std::string> Path;  // the versions it goes through
        bool Current;
    };
    const std::vector<Case> cases = {
        {"SC-100", "1.0.6", {"1.5.0", "2.0.0"}, false},
        {"SC-100", "1.4.99b", {"1.5.0", "2.0.0"}, false},
        {"SC-100", "1.5", {"2.0.0"}, false},  // at the first step's version: one more to go
        {"SC-100", "1.9", {"2.0.0"}, false},
        {"SC-100", "2.0", {}, true},
        {"SC-100", "2.0.0.0", {}, true},
        {"SC-100", "2.1", {}, false},  // never back to 2.0.0
        {"SC-100", "unknown", {}, false},
        {"SC-100", "", {}, false},
        {"SC-1000", "1.0", {}, false},
        {"sc-100", "1.0", {}, false},
        {"SC-200", "2.9.9", {"3.0"}, false},
        {"SC-2xy", "3", {}, true},
        {"SC-20", "1.0", {}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> path;
        for (const auto* entry : catalog.Path(c.Product, c.Version)) path.push_back(entry->Version);
        EXPECT_EQ(path, c.Path) << c.Product << " at " << c.Version;
        const auto* entry = catalog.For(c.Product, c.Version);
        // For gives the first step of Path, or null when there is none.
        EXPECT_EQ(entry ? entry->Version : "", c.Path.empty() ? "" : c.Path.front())
            << c.Product << " at " << c.Version;
        EXPECT_EQ(catalog.IsCurrent(c.Product, c.Version), c.Current)
            << c.Product << " at " << c.Version;
    }
    // The length of 8 keeps the NUL and the x in the name. Cut off at the NUL it would read SC-100
    // and match.
    EXPECT_EQ(catalog.For(std::string("SC-100\0x", 8), "1.0"), nullptr);
    EXPECT_EQ(fleet::Catalog::NoPackage("SC-100", "2.1"), "No package for SC-100 at 2.1");
}

// Each fault is reported as "<catalog>:<line>: ..." and nothing of the catalog is kept.
TEST(CatalogTest, FaultsNamedWithTheirLine) {
    testsupport::TempDir dir("tw-catalog");
    dir.Write("a.pck", "test");
    dir.Write("b.pck", "other");
    dir.Write("empty.pck", "");
    std::filesystem::create_directory(dir.Path() / "folder.pck");
    const std::string good = "packages:\n  - product: SC-100\n    file: a.pck\n    version: 1.5\n";
    struct Case {
        std::string Text;
        int Line;  // 0: the catalog as a whole
        std::string Says;
    };
    const std::vector<Case> cases = {
        {good + "    form: \"< 1.5\"\n", 5, "unknown key \"form\""},
        {good + "    from: \"1.4\"\n", 5, "from \"1.4\": \"1.4\" does not start with a comparison"},
        {good + "    from: \">= 1.0, < \"\n", 5, "has no version after its comparison"},
        {good + "    from: \">= 1.5.0\"\n", 2, "from \">= 1.5.0\" holds no version before 1.5"},
        {good + "    version: 1.6\n", 5, "version given twice"},
        {good + "    sha256: 1234\n", 5, "sha256 is not 64 hex digits"},
        {good + "    sha256: " + std::string(64, 'g') + "\n", 5, "sha256 is not 64 hex digits"},
        {good + "    sha256: " + std::string(64, '0') + "\n", 2,
         "file \"a.pck\" has the SHA-256 " + kTestHash + ", not " + std::string(64, '0')},
        {good + "  - product: SC-100\n    file: b.pck\n    version: 1.6\n", 5,
         "the packages at lines 2 (\"SC-100\", *) and 5 (\"SC-100\", *) both apply"},
        {good + "    from: \"< 1.5\"\n  - product: SC-*\n    file: b.pck\n    version: 2\n"
                "    from: \"<= 1.4.9\"\n",
         6, "lines 2 (\"SC-100\", < 1.5) and 6 (\"SC-*\", <= 1.4.9) both apply"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n    version: 1.6\n    from: \"< 1.5\"\n"
         "  - product: SC-100\n    file: b.pck\n    version: 1.5.5\n    from: \">= 1.5, < 1.8\"\n",
         6, "the package at line 6 would take cameras at 1.6 (installed by line 2) back to 1.5.5"},
        {"packages:\n  - product: SC-100\n    file: missing.pck\n    version: 1.5\n", 2,
         "file \"missing.pck\": No such file or directory"},
        {"packages:\n  - product: SC-100\n    file: folder.pck\n    version: 1.5\n", 2,
         "file \"folder.pck\" is not a regular file"},
        {"packages:\n  - product: SC-100\n    file: empty.pck\n    version: 1.5\n", 2,
         "file \"empty.pck\" is empty"},
        {"packages:\n  - product: SC-100\n    file: /etc/passwd\n    version: 1.5\n", 3,
         "is not relative to the catalog's folder"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n", 2, "the package has no version"},
        {"packages:\n  - file: a.pck\n    version: 1.5\n", 2, "the package has no product"},
        {"packages:\n  - product: \"\"\n    file: a.pck\n    version: 1.5\n", 2,
         "product is empty"},
        {"packages:\n  - product: SC-[12]00\n    file: a.pck\n    version: 1.5\n", 2,
         "holds '[' (only * and ? are wildcards)"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n    version: v1.5\n", 4,
         "version \"v1.5\" does not start with a digit"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n    version: [1, 5]\n", 4,
         "version has no text value"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n    version:\n", 4,
         "version has no text value"},
        {"packages:\n  - SC-100\n", 2, "a package that is not a map"},
        {"packages: SC-100\n", 1, "packages is not a list"},
        {"packages: []\n", 1, "packages is not a list"},
        {good + "extra: 1\n", 5, "unknown key \"extra\" (the catalog has packages only)"},
        {"- product: SC-100\n", 1, "the catalog is not a map"},
        {"", 0, "the catalog is empty"},
        {"# nothing\n", 0, "the catalog is empty"},
        {"other: 1\n", 1, "unknown key \"other\""},
        {"packages:\n  - {product: SC-100\n", 3, "not YAML"},
        {good + "    from: >= 1.0\n", 5, "a range starting with > must be quoted"},
        {"packages:\n  - &a {product: SC-100, file: a.pck, version: 1.5}\n  - *a\n", 2,
         "anchors (&name) are not allowed"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n    version: 1.5\n---\npackages: []\n",
         0, "more than one YAML document"},
        {"packages:\n  - product: SC-100\n    file: a.pck\n" + std::string("    version: 1\0", 15) +
             "\n",
         4, "holds a NUL byte"},
        {"packages:\n  - product: SC-\xff\n", 2, "holds bytes that are not UTF-8"},
        {"packages:\n  - product: SC-\xc0\xaf\n", 2, "holds bytes that are not UTF-8"},
        {"packages:\n\x1b[2J", 2, "holds a control character"},
        {"packages: " + std::string(100, '[') + std::string(100, ']') + "\n", 1, "nest too deep"},
    };
    for (const auto& c : cases) {
        fleet::Catalog catalog;
        EXPECT_FALSE(catalog.Parse(c.Text, "site.yaml", dir.Path())) << c.Text;
        const std::string errors = Joined(catalog.Errors());
        const std::string where =
            c.Line > 0 ? "site.yaml:" + std::to_string(c.Line) + ": " : "site.yaml: ";
        EXPECT_NE(errors.find(where), std::string::npos) << c.Text << "\n" << errors;
        EXPECT_NE(errors.find(c.Says), std::string::npos) << c.Text << "\n" << errors;
        EXPECT_TRUE(catalog.Entries().empty());
        // Messages can quote the catalog, whose bytes may be control characters or broken UTF-8,
        // so the error text is held to printable ASCII.
        for (const char ch : errors) {
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "unprintable in " << errors;
        }
    }
}

TEST(CatalogTest, EveryFaultReportedAtOnce) {
    testsupport::TempDir dir("tw-catalog");
    dir.Write("a.pck", "test");
    fleet::Catalog catalog;
    EXPECT_FALSE(
        catalog.Parse("packages:\n"
                      "  - product: SC-100\n"
                      "    file: a.pck\n"
                      "    colour: blue\n"
                      "    version: 1.5\n"
                      "  - product: SC-200\n"
                      "    file: gone.pck\n"
                      "    version: 2\n"
                      "  - product: SC-300\n"
                      "    file: a.pck\n"
                      "    version: 3\n"
                      "    from: \"<< 3\"\n",
                      "site.yaml", dir.Path()));
    const std::string errors = Joined(catalog.Errors());
    EXPECT_NE(errors.find("site.yaml:4: unknown key \"colour\""), std::string::npos) << errors;
    EXPECT_NE(errors.find("site.yaml:6: file \"gone.pck\""), std::string::npos) << errors;
    EXPECT_NE(errors.find("site.yaml:12: from \"<< 3\""), std::string::npos) << errors;
}

TEST(CatalogTest, HostileFiles) {
    testsupport::TempDir dir("tw-catalog");
    // The same object is used throughout, so the checks also show that a new call replaces the
    // errors of the one before.
    fleet::Catalog catalog;
    EXPECT_FALSE(catalog.Load(dir.File("none.yaml")));
    ASSERT_EQ(catalog.Errors().size(), 1u);
    EXPECT_EQ(catalog.Errors()[0],
              dir.File("none.yaml") + ": cannot read the catalog: No such file or directory");

    // 2 << 20 is 2097152, twice the limit. The filler is a YAML comment, so it adds length but no
    // content.
    const std::string big = dir.Write("big.yaml", "packages:\n" + std::string(2 << 20, '#'));
    EXPECT_FALSE(catalog.Load(big));
    EXPECT_NE(Joined(catalog.Errors()).find("larger than 1048576 bytes"), std::string::npos);
    EXPECT_FALSE(catalog.Load(dir.Path()));
    EXPECT_NE(Joined(catalog.Errors()).find("not a regular file"), std::string::npos);

    // Nesting by every means a parser might recurse on, each near the size limit, and an alias
    // bomb.
    std::string dashes, indents, laughs = "packages:\n  - &a [x, x, x, x, x, x, x, x, x, x]\n";
    // Two bytes a turn, 600000 in total, with each dash opening a list inside the one before.
    for (int i = 0; i < 300000; ++i) dashes += "- ";
    for (int i = 0; i < 1000; ++i) indents += std::string(i, ' ') + "k:\n";
    for (int i = 0; i < 100000; ++i) laughs += "  - [*a, *a, *a, *a, *a, *a, *a, *a]\n";
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {std::string(500000, '['), "deep.yaml:1: lists and maps nest too deep"},
        {std::string(500000, '{'), "deep.yaml:1: lists and maps nest too deep"},
        {dashes + "x\n", "deep.yaml:1: lists and maps nest too deep"},
        {indents, "deep.yaml:9: lists and maps nest too deep"},
        {laughs.substr(0, fleet::Catalog::MaxBytes),
         "deep.yaml:2: anchors (&name) are not allowed"},
    };
    for (const auto& [text, says] : hostile) {
        EXPECT_FALSE(catalog.Parse(text, "deep.yaml", dir.Path())) << text.substr(0, 40);
        // An exact match: the text is refused with a single error, not with one for each bracket.
        EXPECT_EQ(Joined(catalog.Errors()), says + "\n");
    }
}

// Two patterns intersect when some name matches both. SC-1* and *-200 do, through SC-1-200, and
// A*B and *C* do through ACB. SC-? and SC-10 do not, as ? stands for exactly one character, and
// SC-*0 and SC-*1 need different last characters.
TEST(CatalogTest, PatternsIntersect) {
    struct Case {
        const char* A;
        const char* B;
        bool Expected;
    };
    const std::vector<Case> cases = {
        {"SC-100", "SC-100", true}, {"SC-100", "SC-200", false}, {"SC-*", "SC-100", true},
        {"*", "anything", true},    {"SC-1*", "*-100", true},    {"SC-1*", "*-200", true},
        {"SC-1*", "SC-2*", false},  {"SC-?00", "SC-1?0", true},  {"SC-?", "SC-10", false},
        {"SC-*0", "SC-*1", false},  {"A*B", "*C*", true},        {"A*", "B*", false},
        {"??", "*", true},          {"???", "??", false},        {"*a*", "*b*", true},
        {"a*", "*b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fleet::Catalog::PatternsIntersect(c.A, c.B), c.Expected) << c.A << " / " << c.B;
        // Asked the other way round as well, since the answer must not depend on which pattern
        // comes first.
        EXPECT_EQ(fleet::Catalog::PatternsIntersect(c.B, c.A), c.Expected) << c.B << " / " << c.A;
    }
}

}  // namespace
