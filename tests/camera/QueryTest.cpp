// One CGI transaction against a raw scripted peer: acceptance, time limits, body reads, the
// parameter-list parse and the table's life across queries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "camera/Commands.h"
#include "camera/HttpCGI.h"
#include "support/FakeClock.h"
#include "support/FakePeer.h"
#include "tools/simcam/SimCamera.h"

namespace {

using testsupport::FakePeer;
using testsupport::Script;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string Answer(const std::string& body, const std::string& extraHead = "") {
    return "HTTP/1.1 200 OK\r\n" + extraHead + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

class CameraQueryTest : public ::testing::Test {
  protected:
    // Runs one query against a peer that plays the scripts.
    int Run(std::vector<Script> scripts, const char* path = "/cgi/x") {
        server_ = std::make_unique<FakePeer>(std::move(scripts));
        Aim(server_->Port());
        last_ = cgi_.Ask(path);
        EXPECT_EQ(cgi_.LastResult, last_.Result);
        return last_.Result;
    }
    void Aim(int port) {
        cgi_.ProxyMode = 0;
        std::string target = testsupport::Loopback(port);
        cgi_.SetTarget(target.data());
    }
    Entries Table() {
        Entries entries;
        for (int i = 0; i < cgi_.ParamCount; ++i)
            entries.emplace_back(cgi_.Params[i].Name, cgi_.Params[i].Value);
        return entries;
    }

    THttpCGI cgi_;
    // What Run's query came to.
    camera::QueryResult last_;
    std::unique_ptr<FakePeer> server_;
};

TEST_F(CameraQueryTest, SendsTheHeadAndParsesTheList) {
    strcpy(cgi_.UserName, "admin");
    strcpy(cgi_.Password, "pass");
    const std::string body = "[General]\r\nBrand=V1\r\nProdNbr=V2\r\n";
    ASSERT_EQ(body.size(), 33u);
    EXPECT_EQ(Run({{Answer(body)}}, "/cgi/admin/param.cgi?action=list&group=General&name=Brand"),
              qrOk);
    EXPECT_EQ(cgi_.LastResult, qrOk);
    EXPECT_EQ(server_->Requests(),
              std::vector<std::string>{
                  "GET /cgi/admin/param.cgi?action=list&group=General&name=Brand HTTP/1.1\r\n"
                  "Authorization: Basic YWRtaW46cGFzcw==\r\n\r\n"});
    EXPECT_EQ(Table(), (Entries{{"[General]", ""}, {"Brand", "V1"}, {"ProdNbr", "V2"}}));
    char value[64] = "untouched";
    EXPECT_FALSE(cgi_.FindParam("General", value));
    EXPECT_STREQ(value, "untouched");
    EXPECT_TRUE(cgi_.FindParam("Brand", value));
    EXPECT_STREQ(value, "V1");
    EXPECT_EQ(cgi_.Socket.Sock, -1);
}

TEST_F(CameraQueryTest, AcceptanceTests) {
    const struct {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"200 ok", Answer("A=1"), qrOk},
        {"200 anywhere", "HTTP/1.1 404 Not Found\r\nX-Id: 1200\r\nContent-Length: 3\r\n\r\nA=1",
         qrOk},
        {"no 200", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nA=1", qrBadResponse},
        {"request failed", Answer("Request failed"), qrBadResponse},
        {"length lower case", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nA=1", qrBadResponse},
        {"length without space", "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\nA=1", qrBadResponse},
        {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", qrBadResponse},
        {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nA=1", qrBadResponse},
        {"length beyond int", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nA=1",
         qrBadResponse},
        {"length missing", "HTTP/1.1 200 OK\r\n\r\nA=1", qrBadResponse},
        {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", qrNoResponse},
        {"closed without answer", "", qrNoResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run({{c.answer}}), c.expected);
        EXPECT_EQ(cgi_.LastResult, c.expected);
        EXPECT_EQ(cgi_.Socket.Sock, -1);
    }
}

// The answer's status code is kept whatever the verdict; 0 when no status line came.
TEST_F(CameraQueryTest, KeepsTheAnswersStatus) {
    const struct {
        const char* name;
        std::string answer;
        int result;
        int status;
    } cases[] = {
        {"accepted", Answer("A=1"), qrOk, 200},
        {"wrong credentials", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
         qrBadResponse, 401},
        {"head never ends", "HTTP/1.0 503 Busy\r\n", qrNoResponse, 503},
        {"nothing", "", qrNoResponse, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run({{c.answer}}), c.result);
        EXPECT_EQ(last_.Status, c.status);
    }
    Aim(testsupport::FreePort());
    last_ = cgi_.Ask("/cgi/x");
    EXPECT_EQ(last_.Result, qrConnectFailed);
    EXPECT_EQ(last_.Status, 0);
}

TEST_F(CameraQueryTest, ParsesTheParameterList) {
    using namespace std::string_literals;
    std::string many;
    for (int i = 0; i < 300; ++i)
        many += "p" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    Entries first256;
    for (int i = 0; i < 256; ++i) first256.emplace_back("p" + std::to_string(i), std::to_string(i));
    const std::string name31(31, 'n'), value63(63, 'v');

    const struct {
        const char* name;
        std::string body;
        Entries expected;
    } cases[] = {
        {"groups",
         "[A]\r\nx=1\r\n[B]\r\ny=2\r\n",
         {{"[A]", ""}, {"x", "1"}, {"[B]", ""}, {"y", "2"}}},
        {"text in front joins the name", "abc\r\nBrand=V1\r\n", {{"abc\r\nBrand", "V1"}}},
        {"duplicates", "A=1\r\nA=2\r\n", {{"A", "1"}, {"A", "2"}}},
        {"bare LF", "A=1\nB=2\r\nC=3", {{"A", "1\nB=2"}, {"C", "3"}}},
        {"= forms", "A=b=c\r\nB=\r\n=x\r\n", {{"A", "b=c"}, {"B", ""}, {"", "x"}}},
        {"no = at all", "hello\r\nworld\r\n", {}},
        {"[ without ]", "[abc\r\nA=1\r\n", {{"abc\r\nA", "1"}}},
        {"group line runs to its CR LF", "[G] tail\r\nA=1", {{"[G]", ""}, {"A", "1"}}},
        {"group at the end", "A=1\r\n[G]", {{"A", "1"}, {"[G]", ""}}},
        {"longest name and value", name31 + "=" + value63 + "\r\n", {{name31, value63}}},
        {"over-long name left out", name31 + "n=1\r\nB=2\r\n", {{"B", "2"}}},
        {"over-long value left out", "A=" + value63 + "v\r\nB=2\r\n", {{"B", "2"}}},
        {"first 256 entries kept", many, first256},
        // A lookup compares up to a zero byte: "Brand\0x" would answer for "Brand".
        {"zero byte in a name", "Brand\0x=V9\r\nBrand=V1\r\n"s, {{"Brand", "V1"}}},
        {"zero byte in a value", "A=V\0x\r\nB=2\r\n"s, {{"B", "2"}}},
        {"zero byte in a group", "[G\0x]\r\nB=2\r\n"s, {{"B", "2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run({{Answer(c.body)}}), qrOk);
        EXPECT_EQ(Table(), c.expected);
    }
}

// Lookups take the first of duplicate names; a head that needs several reads is found whole,
// also when its end straddles two reads.
TEST_F(CameraQueryTest, HeadOverSeveralReadsAndFirstOfDuplicates) {
    const std::string body = "A=1\r\nA=2\r\n";
    const std::string start =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nX-Pad: ";
    for (size_t headEnd : {size_t{1022}, size_t{2500}}) {
        SCOPED_TRACE(headEnd);
        const std::string head = start + std::string(headEnd - start.size(), 'p') + "\r\n\r\n";
        ASSERT_EQ(Run({{head + body}}), qrOk);
        char value[64] = "untouched";
        ASSERT_TRUE(cgi_.FindParam("A", value));
        EXPECT_STREQ(value, "1");
        EXPECT_FALSE(cgi_.FindParam("B", value));
        EXPECT_STREQ(value, "1");
    }
}

// Group entries carry an empty value, not one left behind by an earlier answer.
TEST_F(CameraQueryTest, GroupEntryHasNoStaleValue) {
    ASSERT_EQ(Run({{Answer("X=stale\r\n")}}), qrOk);
    ASSERT_EQ(Run({{Answer("[G]\r\n")}}), qrOk);
    char value[64];
    ASSERT_TRUE(cgi_.FindParam("[G]", value));
    EXPECT_STREQ(value, "");
}

// The first read of the head phase asks for 1024 bytes; an answer whose first 1024 bytes hold the
// head leaves the rest of the body to the read that follows acceptance.
TEST_F(CameraQueryTest, BodyArrivingAfterTheHead) {
    const std::string pad = "X-Pad: " + std::string(1024, 'p') + "\r\n";
    auto head = [&](int length) {
        std::string h = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n";
        return h + pad.substr(0, 1024 - h.size() - 4) + "\r\n\r\n";  // exactly 1024 bytes
    };
    const struct {
        const char* name;
        std::string answer;
        int expected;
        Entries table;
    } cases[] = {
        {"whole body later", head(8) + "A=1\r\nB=2", qrOk, {{"A", "1"}, {"B", "2"}}},
        // A body cut short keeps its complete lines only: the last one may be cut anywhere.
        {"body cut short", head(20) + "A=1\r\nB=2", qrOk, {{"A", "1"}}},
        {"version cut short", head(40) + "[General]\r\nProdBuild=1.2", qrOk, {{"[General]", ""}}},
        {"cut inside the CR LF", head(20) + "A=1\r\nB=2\r", qrOk, {{"A", "1"}}},
        {"cut after a CR LF", head(20) + "A=1\r\nB=2\r\n", qrOk, {{"A", "1"}, {"B", "2"}}},
        {"cut group line", head(20) + "A=1\r\n[G]", qrOk, {{"A", "1"}}},
        {"no complete line", head(20) + "ProdBuild=1.2", qrOk, {}},
        {"no body at all", head(8), qrNoResponse, {}},
        {"request failed in the body read is not tested",
         head(19) + "Request failed\r\nA=1",
         qrOk,
         {{"Request failed\r\nA", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(head(1).size(), 1024u);
        EXPECT_EQ(Run({{c.answer}}), c.expected);
        if (c.expected == qrOk) {
            EXPECT_EQ(Table(), c.table);
        }
    }
}

// The buffer holds 4095 answer bytes and the zero behind them; a larger answer is refused.
TEST_F(CameraQueryTest, OversizedAnswers) {
    auto sized = [](size_t total, size_t declaredExtra) {
        const std::string base = "HTTP/1.1 200 OK\r\nContent-Length: 0000\r\n\r\n";
        size_t bodySize = total - base.size();
        std::string body(bodySize, 'v');
        body.replace(0, 2, "A=");
        char length[5];
        snprintf(length, sizeof length, "%04zu", bodySize + declaredExtra);
        std::string head = base;
        head.replace(head.find("0000"), 4, length);
        return head + body;
    };
    const struct {
        const char* name;
        std::string answer;
        int expected;
    } cases[] = {
        {"4095 bytes fit", sized(4095, 0), qrOk},
        {"4096 bytes", sized(4096, 0), qrBadResponse},
        {"declared beyond the buffer", sized(4000, 96), qrBadResponse},
        {"head without end", "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x'), qrBadResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run({{c.answer}}), c.expected);
        EXPECT_EQ(cgi_.Socket.Sock, -1);
    }
}

TEST_F(CameraQueryTest, HeadTimeLimit) {
    const struct {
        uint32_t start, elapsed;
        int expected;
    } cases[] = {
        {1000, 7999, qrOk},
        {1000, 8000, qrNoResponse},
        {0xFFFFFF00u, 7999, qrOk},  // the tick count wraps during the query
        {0xFFFFFF00u, 8000, qrNoResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        // The query notes its start, reads the clock for the first read's wait, and tests the
        // elapsed time after each read: time moves right after that second reading.
        testsupport::ScopedFakeClock clock(c.start);
        clock->JumpAfterReadings(2, c.elapsed);
        EXPECT_EQ(Run({{Answer("A=1")}}), c.expected);
    }
}

// An answer is complete once its head and its declared body are in: a peer that keeps the
// connection open (a keep-alive proxy, some cameras) is not waited for.
TEST_F(CameraQueryTest, PeerKeepingTheConnectionOpen) {
    const std::string body = std::string(62, 'v').replace(0, 2, "A=");
    const std::string answer = Answer(body);
    const std::string head = answer.substr(0, answer.size() - body.size());
    const struct {
        const char* name;
        Script script;
    } cases[] = {
        {"whole answer", {answer, true}},
        {"body after a pause", {head, true, {body}, 100}},
        {"head in pieces", {"", true, {answer.substr(0, 20), answer.substr(20)}, 50}},
        {"head end split", {"", true, {head.substr(0, head.size() - 2), "\r\n" + body}, 50}},
        {"body in pieces", {head, true, {body.substr(0, 30), body.substr(30)}, 50}},
        {"a second answer behind it", {answer + Answer("A=2"), true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Run({c.script}), qrOk);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 1.0);
        EXPECT_EQ(Table(), (Entries{{"A", body.substr(2)}}));
        EXPECT_EQ(cgi_.Socket.Sock, -1);
    }
}

// The three Camera Info reads against the simulated camera that keeps its connections open.
TEST_F(CameraQueryTest, CameraInfoFromAKeepOpenCamera) {
    simcam::Config config;
    config.DiscoveryEnabled = false;
    config.HttpPort = 0;
    config.Http = simcam::HttpMode::KeepOpen;
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    Aim(camera.HttpPort());
    strcpy(cgi_.UserName, "admin");
    const struct {
        const char* name;
        const char* value;
    } params[] = {{"Brand", "SimCam"}, {"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}};
    for (const auto& p : params) {
        SCOPED_TRACE(p.name);
        auto start = std::chrono::steady_clock::now();
        char value[64] = "";
        EXPECT_EQ(cgi_.ReadParam("General", p.name, value), 1);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(cgi_.LastResult, qrOk);
        EXPECT_STREQ(value, p.value);
        EXPECT_LT(seconds, 1.0);
    }
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The head has one 8 s deadline, not one per read: a peer dripping a byte per (fake) second is
// cut off after about 8 of them.
TEST_F(CameraQueryTest, DrippingHeadMeetsOneDeadline) {
    testsupport::ScopedFakeClock clock;
    std::atomic<size_t> pieces{0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({{"", true, testsupport::BytePieces(Answer("A=1\r\n")), 5,
                    [&](size_t) {
                        clock->Advance(1000);
                        ++pieces;
                    }}}),
              qrNoResponse);
    // The peer goes before the clock it moves.
    server_.reset();
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_GE(pieces.load(), 8u);
    EXPECT_LE(pieces.load(), 12u);  // the rest was never waited for
    EXPECT_EQ(cgi_.Socket.Sock, -1);
}

// Each read waits only for what is left of the head's time: after a byte at 7.9 s, a silent
// peer holds the query for 0.1 s more, not for another 8 s.
TEST_F(CameraQueryTest, HeadReadWaitsOnlyForTheTimeLeft) {
    testsupport::ScopedFakeClock clock;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({{"",
                    true,
                    {"H", "T"},
                    200,
                    [&](size_t i) {
                        if (i == 1) clock->Advance(7900);
                    }}}),
              qrNoResponse);
    // The peer goes before the clock it moves.
    server_.reset();
    EXPECT_LT(SecondsSince(start), 2.0);
}

// The body has a deadline of its own, also 8 s: a head that took 6.5 s leaves the body its full
// time. A body cut off by it keeps its complete lines only. The head leaves a second's margin,
// so a reader that takes the first body byte together with the head still meets its deadline.
TEST_F(CameraQueryTest, DrippingBodyMeetsItsOwnDeadline) {
    testsupport::ScopedFakeClock clock;
    const std::string body = "A=1\r\nB=2222\r\nC=3\r\n";
    const std::string answer = Answer(body);
    std::vector<std::string> pieces = testsupport::BytePieces(body);
    pieces.insert(pieces.begin(), answer.substr(0, answer.size() - body.size()));
    std::atomic<size_t> sent{0};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({{"", true, pieces, 20,
                    [&](size_t i) {
                        clock->Advance(i == 0 ? 6500 : 1000);
                        ++sent;
                    }}}),
              qrOk);
    // The peer goes before the clock it moves.
    server_.reset();
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(Table(), (Entries{{"A", "1"}}));
    EXPECT_LE(sent.load(), 1u + 12u);
}

// In real time: a peer dripping a byte every 0.25 s and never ending its head is given up at
// 8 s (each read waiting 8 s and 150 reads per chunk held such a peer for minutes).
TEST_F(CameraQueryTest, DrippingHeadInRealTime) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Run({{"HTTP/1.1 200 OK\r\n", true, testsupport::BytePieces(std::string(100, 'x')), 250}}),
        qrNoResponse);
    const double seconds = SecondsSince(start);
    EXPECT_GE(seconds, 7.9);
    EXPECT_LT(seconds, 8.6);
    EXPECT_EQ(cgi_.Socket.Sock, -1);
}

TEST_F(CameraQueryTest, FailureKeepsTheEarlierTable) {
    ASSERT_EQ(Run({{Answer("Brand=V1\r\n")}}), qrOk);
    const struct {
        const char* name;
        std::function<int()> query;
        int expected;
    } failures[] = {
        {"refused", [&] { return Run({{"HTTP/1.1 401 Unauthorized\r\n\r\n"}}); }, qrBadResponse},
        {"connect failed",
         [&] {
             Aim(testsupport::FreePort());
             return cgi_.Query("/cgi/x");
         },
         qrConnectFailed},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(f.query(), f.expected);
        EXPECT_EQ(cgi_.LastResult, f.expected);
        EXPECT_EQ(cgi_.Socket.Sock, -1);
        char value[64];
        EXPECT_TRUE(cgi_.FindParam("Brand", value));
        EXPECT_STREQ(value, "V1");
    }
}

// The fleet reads values longer than the table's fields from the last answer's body: the first
// line of the name decides, up to the limit and without a zero byte; a body not accepted leaves
// nothing to read.
TEST_F(CameraQueryTest, LongValuesFromTheLastAcceptedBody) {
    using namespace std::string_literals;
    using camera::ValueFault;
    const std::string kib(1024, 'v');
    const struct {
        const char* name;
        std::string body;
        ValueFault fault;
        std::string value;
    } cases[] = {
        {"1 KiB", "[General]\r\nBrand=" + kib + "\r\n", ValueFault::None, kib},
        {"over 1 KiB", "Brand=" + kib + "v\r\nBrand=V1\r\n", ValueFault::TooLong, ""},
        {"first line decides", "Brand=V1\r\nBrand=" + kib + "v\r\n", ValueFault::None, "V1"},
        {"zero byte", "Brand=V\0x\r\n"s, ValueFault::ZeroByte, ""},
        {"other names", "[Brand]\r\nBrandX=1\r\nProdNbr=2\r\n", ValueFault::Missing, ""},
        {"empty value", "Brand=\r\n", ValueFault::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Run({{Answer(c.body)}}), qrOk);
        EXPECT_EQ(last_.Body, c.body);
        std::string value = "untouched";
        EXPECT_EQ(camera::FindValue(last_.Body, "Brand", camera::kLongValue, value), c.fault);
        EXPECT_EQ(value, c.fault == ValueFault::None ? c.value : "untouched");
    }
    EXPECT_EQ(Run({{"HTTP/1.1 401 Unauthorized\r\n\r\n"}}), qrBadResponse);
    EXPECT_EQ(last_.Body, "");
}

TEST_F(CameraQueryTest, RefusedTargetNeverConnects) {
    cgi_.ProxyMode = 0;
    std::string target = std::string(300, 'h');
    cgi_.SetTarget(target.data());
    EXPECT_EQ(cgi_.Query("/cgi/x"), qrConnectFailed);
}

}  // namespace
