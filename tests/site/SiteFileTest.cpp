// The site file without the window: written and read back the same, and whatever else a file
// may hold refused with the file and the fault named, entry by entry where the rest can be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "site/SiteFile.h"
#include "support/TempDir.h"

namespace {

// Exercises the site file at three levels: contents written to text and parsed back, text parsed
// from memory, and files read from disk. A SiteRead is judged by its Error, which refuses the text
// as a whole, and by its Problems, which name single entries and fields while the rest is still
// taken. Expected messages are mostly given as their first words and compared from position 0. The
// head below opens a JSON object and ends in a comma, so whatever a test appends must add at least
// one member and the closing brace, unless broken JSON is the point.
const char* const kHead = R"({"format": "tarnwick-site", "version": 1, )";

// Compares the parsed contents with the object that was written, not with literals, so the cameras
// that leave the scheme out must also come back with the default one.
TEST(SiteFile, WrittenAndReadBackTheSame) {
    site::SiteContents site;
    site.Cameras = {
        {"10.0.0.2", 80, "eth0"},
        {"cam-7.local", 8443, "", fleet::Scheme::Https},
        {"10.0.0.3", 443, "", fleet::Scheme::Https},
        {"10.0.0.4", 8080, "enp3s0"},
    };
    // The tab has to be escaped on writing, since JSON allows no raw control character in a
    // string; the semicolon and the accented letter must come through unchanged.
    site.Filter = "version != 2.0.0;\tmessage ~ caf\u00e9";
    site.DiscoveryTarget = "10.0.0.255:19000";
    const std::string text = site::SiteText(site);
    const site::SiteRead read = site::ParseSite(text);
    EXPECT_EQ("", read.Error);
    EXPECT_EQ(std::vector<std::string>{}, read.Problems);
    // Stops the test on a mismatch, because the loop below indexes the cameras read by the count
    // of those written.
    ASSERT_EQ(site.Cameras.size(), read.Site.Cameras.size());
    for (size_t i = 0; i < site.Cameras.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(site.Cameras[i].Host, read.Site.Cameras[i].Host);
        EXPECT_EQ(site.Cameras[i].Port, read.Site.Cameras[i].Port);
        EXPECT_EQ(site.Cameras[i].Scheme, read.Site.Cameras[i].Scheme);
        EXPECT_EQ(site.Cameras[i].Interface, read.Site.Cameras[i].Interface);
    }
    EXPECT_EQ(site.Filter, read.Site.Filter);
    EXPECT_EQ(site.DiscoveryTarget, read.Site.DiscoveryTarget);
    // Parsing back would not notice a change of layout; this holds the version number to its
    // spelling, with one blank after the colon.
    EXPECT_NE(std::string::npos, text.find("\"version\": 1")) << text;
}

// A file that is no site of this version is refused whole: nothing taken, nothing guessed.
TEST(SiteFile, WhatIsNoSiteFileIsRefusedWhole) {
    const struct {
        std::string text;
        const char* why;  // the start of the error
    } cases[] = {
        {"", "not JSON (a fault at byte 1)"},
        {"cam-1\ncam-2\n", "not JSON"},
        {std::string(kHead) + R"("cameras": [)", "not JSON"},
        {std::string(kHead) + R"("cameras": [{"host": "cam", "port": 6e444}]})",
         "not JSON that can be read (a number too large)"},
        {"[1, 2]", "not a tarnwick-site file"},
        {R"({"cameras": []})", "not a tarnwick-site file"},
        {R"({"format": "tarnwick-report", "version": 1, "cameras": []})",
         "not a tarnwick-site file"},
        {R"({"format": "tarnwick-site", "cameras": []})", "without a version number"},
        {R"({"format": "tarnwick-site", "version": "1", "cameras": []})",
         "without a version number"},
        {R"({"format": "tarnwick-site", "version": 1.5, "cameras": []})",
         "without a version number"},
        {R"({"format": "tarnwick-site", "version": 2, "cameras": []})",
         "of version 2; this tarnwick-site reads version 1"},
        {std::string(kHead) + "\"cameras\": {}}", "without a list of cameras"},
        {std::string(kHead) + "\"camera\": []}", "without a list of cameras"},
        {std::string(site::kMaxSiteFile + 1, ' '), "larger than 4 MiB"},
        {std::string(100000, '[') + std::string(100000, ']'), "not a tarnwick-site file"},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters because some texts are very large: one is a byte over the file
        // limit, another 200000 brackets.
        SCOPED_TRACE(c.text.substr(0, 60));
        const site::SiteRead read = site::ParseSite(c.text);
        // Position 0 means the error starts with the expected words. An empty error gives npos, so
        // a text wrongly accepted fails here too.
        EXPECT_EQ(0u, read.Error.find(c.why)) << read.Error;
        EXPECT_TRUE(read.Site.Cameras.empty());
        EXPECT_TRUE(read.Problems.empty());
    }
}

// Each entry the address rule of a hosts file refuses is named with its number and why; the
// others are taken.
TEST(SiteFile, EachRefusedEntryIsNamedAndTheRestTaken) {
    const struct {
        const char* entry;
        const char* why;  // empty: taken
    } cases[] = {
        {R"({"host": "10.0.0.1"})", ""},
        {R"({"host": "cam.local", "scheme": "https"})", ""},
        {R"({"host": "not a camera!"})", "blanks in a camera address"},
        {R"({"host": "10.0.0.300"})", "an IPv4 address is four numbers"},
        {R"({"host": "127.0.0.1:21150not a camera!10.0.0.300"})", "blanks in a camera address"},
        {R"({"host": "127.0.0.1:21150"})", "the port must be a number"},
        {R"({"host": "admin:secret@10.0.0.5"})", "no user or password"},
        {R"({"host": "10.0.0.5/cgi"})", "a camera address takes no path"},
        {R"({"host": ""})", "no host"},
        {R"({"host": 10})", "no host"},
        {R"({"port": 80})", "no host"},
        {R"({"host": "10.0.0.6", "port": 0})", "the port must be a number from 1 to 65535"},
        {R"({"host": "10.0.0.6", "port": 65536})", "the port must be"},
        {R"({"host": "10.0.0.6", "port": -80})", "the port must be"},
        {R"({"host": "10.0.0.6", "port": 80.5})", "the port must be"},
        {R"({"host": "10.0.0.6", "port": "80"})", "the port must be"},
        {R"({"host": "10.0.0.6", "port": 18446744073709551615})", "the port must be"},
        {R"({"host": "10.0.0.6", "scheme": "ftp"})", "the scheme is \"http\" or \"https\""},
        {R"({"host": "10.0.0.6", "scheme": "HTTP"})", "the scheme is"},
        {R"({"host": "10.0.0.6", "prot": 8080})", "no camera has a field \"prot\""},
        {R"({"host": "10.0.0.6", "password": "x"})", "no camera has a field \"password\""},
        {R"({"host": "10.0.0.6", "interface": "../eth0"})", "an interface name holds no"},
        {R"({"host": "10.0.0.6", "interface": "an-interface-name-too-long"})",
         "an interface name has 1 to 15"},
        {R"({"host": "10.0.0.6", "interface": 3})", "the interface is a name"},
        {R"("10.0.0.6")", "not an object"},
        {R"({"host": "10.0.0.1", "port": 80, "scheme": "https"})", "10.0.0.1:80 again (camera 1)"},
    };
    std::string text = std::string(kHead) + "\"cameras\": [";
    // The loop must bind by reference: the address of c is compared with the last element to leave
    // out the final comma, which JSON does not allow.
    for (const auto& c : cases)
        text += std::string(c.entry) + (&c == std::end(cases) - 1 ? "" : ",");
    // Three faults outside the list: a filter one byte over the limit, a number where text
    // belongs, and an unknown field.
    text += R"(], "filter": ")" + std::string(site::kMaxSiteText + 1, 'v') +
            R"(", "discoveryTarget": 7, "colour": "red"})";

    const site::SiteRead read = site::ParseSite(text);
    // Faulty entries and fields must not turn into an error for the whole file.
    ASSERT_EQ("", read.Error);
    std::vector<std::string> expected;
    size_t taken = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].why[0] == '\0') {
            ASSERT_LT(taken, read.Site.Cameras.size());
            ++taken;
        } else {
            // The number is the place in the file, refused entries included: the third entry has
            // index 2 and is reported as "camera 3".
            expected.push_back("camera " + std::to_string(i + 1) + ": " + cases[i].why);
        }
    }
    EXPECT_EQ(taken, read.Site.Cameras.size());
    // The unknown field is reported first although it stands last in the text; the cameras follow
    // in file order, then the filter and the target. With 24 entries refused, that makes 27
    // problems.
    expected.insert(expected.begin(), "the field \"colour\", which a site file has not");
    expected.push_back("the filter: longer than 32767 bytes");
    expected.push_back("the discoveryTarget: not text");
    ASSERT_EQ(expected.size(), read.Problems.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(0u, read.Problems[i].find(expected[i])) << read.Problems[i];
    }
    // No password named back.
    for (const std::string& p : read.Problems) EXPECT_EQ(std::string::npos, p.find("secret"));
}

// Only a regular file of sane size is read, and never waited on; the fault names the file.
TEST(SiteFile, OnlyARegularFileOfSaneSizeIsRead) {
    testsupport::TempDir dir("tw-site-file");
    ASSERT_TRUE(dir.Valid());
    const std::string fifo = dir.File("fifo.site.json");
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
    // reader that simply opened the path would hang the test.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string big = dir.Sparse("big.site.json", site::kMaxSiteFile + 1);
    // The object is never closed, so the text fails as JSON before its missing version could
    // count.
    const std::string bad = dir.Write("bad.site.json", "{\"format\": \"tarnwick-site\"");
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {dir.Path().string(), "the site file " + dir.Path().string() + " is a folder"},
        {fifo, "the site file " + fifo + " is a FIFO"},
        {big, "the site file " + big + " is larger than 4 MiB"},
        {bad, "the site file " + bad + " is not JSON"},
        {dir.File("gone.site.json"), "cannot read the site file " + dir.File("gone.site.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const site::SiteRead read = site::ReadSiteFile(c.path);
        EXPECT_EQ(0u, read.Error.find(c.error)) << read.Error;
    }
    // The accepting case: without it, a reader that refused every path with the right words would
    // pass.
    site::SiteContents one;
    one.Cameras = {{"10.0.0.2", 8080}};
    const site::SiteRead read = site::ReadSiteFile(dir.Write("one.site.json", site::SiteText(one)));
    EXPECT_EQ("", read.Error);
    ASSERT_EQ(1u, read.Site.Cameras.size());
    EXPECT_EQ(8080, read.Site.Cameras[0].Port);
}

}  // namespace
