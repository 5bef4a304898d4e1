// The simulated camera's parts that need no socket: the request head reader and the upload body
// check fed in every split, the version after a restart, and the pacing of upload reads on a
// simulated clock. (Its rate texts are read by platform::ParseRate, tested with the limiter.)
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tools/simcam/HttpText.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/Multipart.h"
#include "tools/simcam/RateLimit.h"
#include "tools/simcam/SimCamera.h"

namespace {

using simcam::MultipartChecker;
using simcam::RequestHeadReader;
using simcam::TokenBucket;

// ---- Parsers fed in every split ----

// Cut positions in `size` bytes: none, every single cut, and if `twoCuts` every pair of cuts.
std::vector<std::vector<size_t>> Splits(size_t size, bool twoCuts) {
    std::vector<std::vector<size_t>> out = {{}};
    for (size_t a = 1; a < size; ++a) {
        out.push_back({a});
        if (!twoCuts) continue;
        for (size_t b = a + 1; b < size; ++b) out.push_back({a, b});
    }
    return out;
}

// Calls feed(piece, size) for each piece of `bytes` that the cuts make.
template <typename Feed>
void FeedPieces(const std::string& bytes, const std::vector<size_t>& cuts, Feed feed) {
    size_t from = 0;
    for (size_t cut : cuts) {
        feed(bytes.data() + from, cut - from);
        from = cut;
    }
    feed(bytes.data() + from, bytes.size() - from);
}

std::string Describe(const std::vector<size_t>& cuts) {
    std::string out = "cuts at";
    for (size_t cut : cuts) out += " " + std::to_string(cut);
    return cuts.empty() ? "unsplit" : out;
}

struct HeadOutcome {
    bool done = false;
    bool tooLong = false;
    std::string head;
    std::string rest;  // bytes not taken: what follows the head

    bool operator==(const HeadOutcome&) const = default;
};

HeadOutcome ReadHead(const std::string& bytes, const std::vector<size_t>& cuts, size_t limit) {
    RequestHeadReader reader(limit);
    HeadOutcome o;
    FeedPieces(bytes, cuts, [&](const char* piece, size_t size) {
        const size_t taken = reader.Feed(piece, size);
        o.rest.append(piece + taken, size - taken);
    });
    o.done = reader.Done();
    o.tooLong = reader.TooLong();
    if (o.done) o.head = reader.Head();
    return o;
}

TEST(SimCameraParsers, RequestHeadIsTheSameWhateverTheSplit) {
    const size_t limit = 64;
    const std::string head = "GET /cgi/x HTTP/1.1\r\nHost: cam\r\n\r\n";  // 37 bytes
    const std::string atLimit = "GET /" + std::string(limit - 18, 'a') + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(atLimit.size(), limit);
    const std::string overLimit = "GET /" + std::string(limit - 17, 'a') + " HTTP/1.1\r\n\r\n";
    struct Case {
        const char* what;
        std::string bytes;
        HeadOutcome expected;
    };
    const Case cases[] = {
        {"head and body", head + "BODY\r\n\r\n", {true, false, head, "BODY\r\n\r\n"}},
        {"head alone", head, {true, false, head, ""}},
        {"head of the limit's size", atLimit + "B", {true, false, atLimit, "B"}},
        {"head one byte longer", overLimit + "B", {false, true, "", "\nB"}},
        {"no end yet", "GET / HTTP/1.1\r\nHost: cam\r\n\r", {false, false, "", ""}},
        {"an empty head", "\r\n\r\nx", {true, false, "\r\n\r\n", "x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& cuts : Splits(c.bytes.size(), true)) {
            ASSERT_EQ(ReadHead(c.bytes, cuts, limit), c.expected) << Describe(cuts);
        }
    }
}

// What the upload's multipart check makes of a body.
struct BodyOutcome {
    bool done = false;
    bool valid = false;
    std::string error;
    uint64_t size = 0;
    std::string partHead;
    std::string sha256;
    std::string packageHead;

    bool operator==(const BodyOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BodyOutcome& o) {
    return os << "done=" << o.done << " valid=" << o.valid << " error=\"" << o.error
              << "\" size=" << o.size << " sha=" << o.sha256;
}

BodyOutcome CheckBody(const std::string& body, uint64_t length, bool endEarly,
                      const std::vector<size_t>& cuts) {
    MultipartChecker checker("AsCg5y", length, true);
    FeedPieces(body, cuts, [&](const char* piece, size_t size) { checker.Feed(piece, size); });
    if (endEarly) checker.EndEarly();
    return {checker.Done(),     checker.Valid(),  checker.Error(),      checker.Size(),
            checker.PartHead(), checker.Sha256(), checker.PackageHead()};
}

const std::string kPartHeadFront =
    "Content-Disposition: form-data; name=\"firmware.bin\"; filename=\"firmware.bin\"\r\n"
    "Content-Type: application/octet-stream\r\n";

// The body of the tool's upload: the part head gives the package's length, the closing line
// follows the package directly.
std::string ToolPartHead(size_t packageSize, const std::string& extra = "") {
    return kPartHeadFront + extra + "Content-Length: " + std::to_string(packageSize) + "\r\n\r\n";
}
std::string ToolBody(const std::string& package, const std::string& extra = "") {
    return "--AsCg5y\r\n" + ToolPartHead(package.size(), extra) + package + "--AsCg5y\r\n";
}
// A standard form upload: no length in the part head, the package ends at the last delimiter.
std::string FormBody(const std::string& package,
                     const std::string& closing = "\r\n--AsCg5y--\r\n") {
    return "--AsCg5y\r\n" + kPartHeadFront + "\r\n" + package + closing;
}

TEST(SimCameraParsers, UploadBodyVerdictIsTheSameWhateverTheSplit) {
    // The strict framing counts bytes, so a package may hold the boundary; a form package may
    // hold false starts of its delimiter.
    const std::string package = "pk\r\n--AsCg5y\r\n";
    const std::string formPackage = "ab\r\n--AsCg5x\r\n--AsCg5";
    // A part head of 8 KiB before its CR LF CR LF, the most taken, and one byte more.
    const std::string pad = "X-Pad: ";
    const size_t fill = 8 * 1024 + 4 - ToolPartHead(3).size() - pad.size() - 2;
    const std::string longest = pad + std::string(fill, 'p') + "\r\n";
    const std::string tooLong = pad + std::string(fill + 1, 'p') + "\r\n";
    ASSERT_EQ(ToolPartHead(3, longest).size(), 8 * 1024 + 4u);
    const std::string lengthBeyond = "Content-Length announces more than the multipart body holds";
    struct Case {
        const char* what;
        std::string body;
        int lengthDelta = 0;    // Content-Length minus the bytes of the body
        bool endEarly = false;  // the connection ends after the body
        bool twoCuts = true;
        std::string error;  // empty: valid
        uint64_t size = 0;  // package bytes taken
        bool packageComplete = true;
    };
    const Case cases[] = {
        {"the tool's upload", ToolBody(package), 0, false, true, "", package.size()},
        {"the tool's upload, empty package", ToolBody(""), 0, false, true, "", 0},
        {"a form upload", FormBody(formPackage), 0, false, true, "", formPackage.size()},
        {"a form upload, no CR LF at the end", FormBody(formPackage, "\r\n--AsCg5y--"), 0, false,
         true, "", formPackage.size()},
        {"the longest part head", ToolBody("abc", longest), 0, false, false, "", 3},
        {"a part head one byte too long", ToolBody("abc", tooLong), 0, false, false,
         "part head too long", 0, false},
        {"another boundary", "--Other1\r\n" + ToolPartHead(3) + "abc--Other1\r\n", 0, false, true,
         "body does not start with the opening line", 0, false},
        {"CR LF before the closing line", "--AsCg5y\r\n" + ToolPartHead(3) + "abc\r\n--AsCg5y\r\n",
         0, false, true, "no closing line directly after the package data", 3},
        {"bytes after the closing line", ToolBody("abc") + "XY", 0, false, true, lengthBeyond, 3},
        {"Content-Length one more", ToolBody("abc"), 1, false, true, lengthBeyond, 3},
        {"Content-Length one less", ToolBody("abc"), -1, false, true,
         "body ends before the closing line", 3},
        {"part head length not a number",
         "--AsCg5y\r\n" + kPartHeadFront + "Content-Length: 3x\r\n\r\nabc--AsCg5y\r\n", 0, false,
         true, "part head has no valid Content-Length", 0, false},
        {"form, a second part", FormBody("abc", "\r\n--AsCg5y\r\n"), 0, false, true,
         "the delimiter after the package is not the last", 3},
        {"form, bytes after the last delimiter", FormBody("abc", "\r\n--AsCg5y--XY"), 0, false,
         true, "bytes after the closing delimiter", 3},
        // The last bytes could begin the delimiter: they wait, and are not counted.
        {"form without its delimiter", FormBody("abc\r\n--AsCg", ""), 0, false, true,
         "body ends inside the package data", 2, false},
        {"form, connection ends while its CR LF may come", FormBody("abc", "\r\n--AsCg5y--"), 2,
         true, true, "connection ended before Content-Length bytes", 3},
        {"the tool's upload, connection ends in the package",
         "--AsCg5y\r\n" + ToolPartHead(6) + "abc", 3 + 10, true, true,
         "connection ended before Content-Length bytes", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t length = c.body.size() + c.lengthDelta;
        const BodyOutcome whole = CheckBody(c.body, length, c.endEarly, {});
        EXPECT_TRUE(whole.done);
        EXPECT_EQ(whole.valid, c.error.empty());
        EXPECT_EQ(whole.error, c.error);
        EXPECT_EQ(whole.size, c.size);
        EXPECT_EQ(whole.sha256.empty(), !c.packageComplete) << whole;
        for (const auto& cuts : Splits(c.body.size(), c.twoCuts)) {
            ASSERT_EQ(CheckBody(c.body, length, c.endEarly, cuts), whole) << Describe(cuts);
        }
    }
}

TEST(SimCameraParsers, PackageHeadIsTheFirstBytesWhateverTheSplit) {
    // Longer than what is kept, and ending in a false start of the form delimiter, which waits.
    std::string package = simcam::PackageHeaderLine("SC-100", "1.5.0");
    while (package.size() < MultipartChecker::kHeadKept + 40) package += "0123456789";
    for (const std::string& p : {package, package.substr(0, 30) + "\r\n--AsCg"}) {
        for (const std::string& body : {ToolBody(p), FormBody(p)}) {
            for (const auto& cuts : Splits(body.size(), false)) {
                const BodyOutcome o = CheckBody(body, body.size(), false, cuts);
                ASSERT_TRUE(o.valid) << o.error << " " << Describe(cuts);
                ASSERT_EQ(o.packageHead, p.substr(0, MultipartChecker::kHeadKept))
                    << Describe(cuts);
            }
        }
    }
}

// ---- Products and versions of a mixed site ----

TEST(SimCameraModels, FleetTextGivesRunsOrSaysWhatIsWrong) {
    using simcam::ModelRun;
    struct Case {
        std::string text;
        std::vector<ModelRun> runs;  // empty: refused
        std::string error;           // a part of the message
    };
    const Case cases[] = {
        {"SC-100@1.0.6*3,SC-200@2.1.0*2,SC-300@1.0.0",
         {{"SC-100", "1.0.6", 3}, {"SC-200", "2.1.0", 2}, {"SC-300", "1.0.0", 1}},
         ""},
        {"A@1", {{"A", "1", 1}}, ""},
        {"A@1*1000", {{"A", "1", 1000}}, ""},
        {"A@1.0b_x-2*7", {{"A", "1.0b_x-2", 7}}, ""},
        {"", {}, "entry 1 \"\": wants PRODUCT@VERSION"},
        {"A@1,", {}, "entry 2 \"\": wants PRODUCT@VERSION"},
        {"A@1,,B@2", {}, "entry 2"},
        {"SC-100", {}, "entry 1 \"SC-100\": wants PRODUCT@VERSION"},
        {"@1.0", {}, "empty product"},
        {"A@", {}, "empty version"},
        {"A@*3", {}, "empty version"},
        {"A@1@2", {}, "version \"1@2\" holds"},
        {"A B@1", {}, "product \"A B\" holds a blank"},
        {"A@1 *2", {}, "holds a blank"},
        {"A=B@1", {}, "holds"},
        {"A@1\n", {}, "holds a blank, a control character"},
        {"A@1*0", {}, "count must be a number from 1 to 1000"},
        {"A@1*1001", {}, "count must be"},
        {"A@1*01", {}, "count must be"},
        {"A@1*", {}, "count must be"},
        {"A@1*2*3", {}, "count must be"},
        {"A@1*-2", {}, "count must be"},
        {"A@1*x", {}, "count must be"},
        {"A@1*99999999999999999999", {}, "count must be"},
        {"A@1*600,B@2*401", {}, "more than 1000 cameras"},
        {std::string(65, 'P') + "@1", {}, "product longer than 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ModelRun> runs = {{"kept", "0", 1}};
        std::string error;
        const bool ok = simcam::ParseModels(c.text, runs, error);
        EXPECT_EQ(ok, !c.runs.empty()) << error;
        if (ok) {
            EXPECT_EQ(runs, c.runs);
        } else {
            EXPECT_EQ(runs, (std::vector<ModelRun>{{"kept", "0", 1}}));
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Runs become cameras in order, with the rest of the base configuration.
    simcam::Config base;
    base.HttpPort = 0;
    const auto configs = simcam::MixedFleet(base, {{"SC-100", "1.0.6", 2}, {"SC-300", "1.0.0", 1}});
    ASSERT_EQ(configs.size(), 3u);
    const char* expected[][2] = {{"SC-100", "1.0.6"}, {"SC-100", "1.0.6"}, {"SC-300", "1.0.0"}};
    for (size_t k = 0; k < configs.size(); ++k) {
        EXPECT_EQ(simcam::Product(configs[k]), expected[k][0]);
        EXPECT_EQ(simcam::Version(configs[k]), expected[k][1]);
        EXPECT_EQ(configs[k].HttpPort, 0);
        EXPECT_EQ(configs[k].Groups.front().second.front().second, "SimCam");
    }
}

TEST(SimCameraModels, PackageHeaderIsReadExactlyOrRefused) {
    using simcam::HeaderKind;
    struct Case {
        std::string head;
        HeaderKind kind;
        std::string product, version;  // Valid
        std::string error;             // Malformed: a part of the message
    };
    const std::string longest =
        "TWPKG product=" + std::string(64, 'p') + " version=" + std::string(64, 'v') + "\n";
    const Case cases[] = {
        {"TWPKG product=SC-100 version=1.5.0\n\x7f\x00binary", HeaderKind::Valid, "SC-100", "1.5.0",
         ""},
        {simcam::PackageHeaderLine("SC-200", "2.0.0b"), HeaderKind::Valid, "SC-200", "2.0.0b", ""},
        {longest, HeaderKind::Valid, std::string(64, 'p'), std::string(64, 'v'), ""},
        // Old-style packages: anything that does not begin with the magic and its blank.
        {"", HeaderKind::None, "", "", ""},
        {"\x7f"
         "ELF binary",
         HeaderKind::None, "", "", ""},
        {"TWPKG", HeaderKind::None, "", "", ""},
        {"TWPKGproduct=A version=1\n", HeaderKind::None, "", "", ""},
        {"twpkg product=A version=1\n", HeaderKind::None, "", "", ""},
        {"TWPKG product=A version=1", HeaderKind::Malformed, "", "", "no line end"},
        {"TWPKG product=A version=1" + std::string(300, '1') + "\n", HeaderKind::Malformed, "", "",
         "no line end within its first 256 bytes"},
        {"TWPKG version=1 product=A\n", HeaderKind::Malformed, "", "", "wants product="},
        {"TWPKG product=A\n", HeaderKind::Malformed, "", "", "wants exactly"},
        {"TWPKG product=A  version=1\n", HeaderKind::Malformed, "", "", "wants version="},
        {"TWPKG product=A version=1 \n", HeaderKind::Malformed, "", "", "wants exactly"},
        {"TWPKG product=A version=1 extra=2\n", HeaderKind::Malformed, "", "", "wants exactly"},
        {"TWPKG product=A version=1\r\n", HeaderKind::Malformed, "", "", "control character"},
        {"TWPKG product= version=1\n", HeaderKind::Malformed, "", "", "empty product"},
        {"TWPKG product=A version=\n", HeaderKind::Malformed, "", "", "empty version"},
        {"TWPKG product=A@B version=1\n", HeaderKind::Malformed, "", "", "holds"},
        {"TWPKG  product=A version=1\n", HeaderKind::Malformed, "", "", "wants product="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        simcam::PackageHeader header{"kept", "kept"};
        std::string error;
        EXPECT_EQ(simcam::ParsePackageHeader(c.head, header, error), c.kind) << error;
        if (c.kind == HeaderKind::Valid) {
            EXPECT_EQ(header.Product, c.product);
            EXPECT_EQ(header.Version, c.version);
        } else {
            EXPECT_EQ(header.Product, "kept");
            EXPECT_EQ(header.Version, "kept");
        }
        if (c.kind == HeaderKind::Malformed) {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // Nothing unprintable reaches the message.
            for (const char ch : error) EXPECT_TRUE(ch >= ' ' && ch < 0x7F) << error;
        }
    }
}

TEST(SimCameraVersion, NextVersionCountsTheLastNumberUp) {
    const std::pair<std::string, std::string> cases[] = {
        {"1.0.6", "1.0.7"},     {"1.0.9", "1.0.10"},      {"2.99", "2.100"},  {"9", "10"},
        {"1.2-rc3", "1.2-rc4"}, {"1.2-beta", "1.3-beta"}, {"beta", "beta.1"}, {"", "1"},
    };
    for (const auto& [old, next] : cases) {
        EXPECT_EQ(simcam::NextVersion(old), next) << old;
    }
}

// The camera's read loop on a simulated clock: wait (whole milliseconds, as poll does) while the
// bucket allows nothing, read what it allows or what the socket has, repeat. reads counts the
// reads.
std::chrono::duration<double> PacedReadTime(uint64_t rate, uint64_t total, uint64_t withHead,
                                            uint64_t socketHas, uint64_t* reads = nullptr) {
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
        if (reads != nullptr) ++*reads;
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
        uint64_t reads = 0;
        const double took = PacedReadTime(c.rate, c.total, c.withHead, c.socketHas, &reads).count();
        EXPECT_NEAR(took / expected, 1.0, 0.03) << took << " s";
        // Reads of a worthwhile size, not of the few bytes that trickle in during one read: a
        // loop of those would keep a core busy per connection.
        const uint64_t piece =
            std::min<uint64_t>({c.socketHas, 64 * 1024,
                                TokenBucket(c.rate, TokenBucket::Clock::time_point{}).Burst()});
        EXPECT_LE(reads, (c.total - c.withHead) / piece * 105 / 100 + 2);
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
    // 5000 bytes saved: enough for a small read, not yet for a large one.
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(5), wait), 0u);
    EXPECT_EQ(wait, milliseconds(15));
    EXPECT_EQ(bucket.Allow(1000, t0 + milliseconds(5), wait), 1000u);  // no more than wanted
    EXPECT_EQ(wait, Clock::duration::zero());
    bucket.Spend(25000);  // 20000 in debt
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(24), wait), 0u);
    EXPECT_EQ(wait, milliseconds(21));  // the debt left, then a burst
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(35), wait), 0u);  // 10000 saved
    EXPECT_EQ(wait, milliseconds(10));
    EXPECT_EQ(bucket.Allow(10000, t0 + milliseconds(35), wait), 10000u);
    EXPECT_EQ(bucket.Allow(1000000, t0 + milliseconds(45), wait), 20000u);
    // Idle time does not pile up beyond one burst.
    EXPECT_EQ(bucket.Allow(1000000, t0 + std::chrono::seconds(10), wait), 20000u);
}

}  // namespace
