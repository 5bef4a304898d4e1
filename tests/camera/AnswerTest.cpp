// Reading an HTTP answer until it is complete, the peer closes, the deadline passes or the
// buffer fills; and how a CGI answer is judged, without a socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "camera/Answer.h"
#include "camera/HttpCGI.h"
#include "support/FakeClock.h"
#include "support/FakePeer.h"

namespace {

using camera::AnswerEnd;
using testsupport::FakePeer;
using testsupport::Script;

// Measures real time: the fake clock does not move std::chrono::steady_clock, so the dripping test
// can ask for under 2 real seconds while 5 fake ones pass.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(CameraAnswer, HeadAndContentLength) {
    const struct {
        std::string head;
        // Counts through the blank line, and is 0 while the head has not ended. First row: 17
        // bytes of status line, 20 of Content-Length and 2 of blank line make 39; "body" is left
        // out.
        int headLength;
        // -1 stands for no usable length. Blanks around the digits are allowed, a sign or a letter
        // is not; 18 nines are taken, 10^18 is refused. A blank before the colon spoils the field,
        // and of two fields the first counts.
        long long contentLength;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nbody", 39, 12},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:7\r\n\r\n", 37, 7},
        {"HTTP/1.1 200 OK\r\nContent-Length: \t0 \r\n\r\n", 40, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\n", 55, 999999999999999999},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000000\r\n\r\n", 56, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\n", 39, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 39, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", 37, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", 39, -1},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 5\r\n\r\n", 40, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 57, 3},
        {"Content-Length: 5\r\n\r\n", 21, -1},  // a status line, not a field
        {"HTTP/1.1 200 OK\r\n\r\n", 19, -1},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, -1},
        {"", 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        EXPECT_EQ(camera::HeadLength(c.head), c.headLength);
        // Only the head is passed on, so a body cannot supply a length. An unended head gives an
        // empty string here, which must yield -1.
        const std::string head = c.head.substr(0, static_cast<size_t>(c.headLength));
        EXPECT_EQ(camera::ContentLength(head), c.headLength > 0 ? c.contentLength : -1);
    }
}

// The firmware upload's answer rule: complete at once when the head has ended and the declared
// body is in; without a length, whatever came before the peer closed.
TEST(CameraAnswer, ReadsUntilCompleteClosedDeadlineOrFull) {
    // 43 bytes: a head of 17 + 19 + 2 = 38 and a body of 5. The cuts, buffer sizes and expected
    // lengths in the rows rest on these numbers.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const std::string bare = "HTTP/1.1 200 OK\r\n\r\nhello";
    const struct {
        const char* name;
        // In the row sent in pieces, the cuts at 36 and 40 fall just before the blank line and
        // just after "he", so the head and the body end in different pieces, 30 ms apart.
        Script script;
        int size;
        uint32_t limitMs;
        // Complete wins over Full: with room for exactly 43 bytes the answer is Complete though
        // the buffer is full. With 16 the head has not ended, so the lengths stay 0 and -1.
        AnswerEnd end;
        // Everything received, even behind the declared body: the row with "HTTP/1.1" after the
        // answer expects 43 + 8 = 51 bytes.
        std::string bytes;
        int headLength;
        long long contentLength;
    } cases[] = {
        {"complete, kept open", {ok, true}, 1024, 5000, AnswerEnd::Complete, ok, 38, 5},
        {"complete in pieces, kept open",
         {"", true, {ok.substr(0, 36), ok.substr(36, 4), ok.substr(40)}, 30},
         1024,
         5000,
         AnswerEnd::Complete,
         ok,
         38,
         5},
        {"bytes behind it in the same read",
         {ok + "HTTP/1.1", true},
         1024,
         5000,
         AnswerEnd::Complete,
         ok + "HTTP/1.1",
         38,
         5},
        {"zero length, kept open",
         {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", true},
         1024,
         5000,
         AnswerEnd::Complete,
         "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n",
         38,
         0},
        {"no length, peer closes", {bare}, 1024, 5000, AnswerEnd::Closed, bare, 19, -1},
        {"no length, kept open", {bare, true}, 1024, 300, AnswerEnd::Deadline, bare, 19, -1},
        {"body short, peer closes",
         {ok.substr(0, 40)},
         1024,
         5000,
         AnswerEnd::Closed,
         ok.substr(0, 40),
         38,
         5},
        {"head never ends, peer closes",
         {ok.substr(0, 30)},
         1024,
         5000,
         AnswerEnd::Closed,
         ok.substr(0, 30),
         0,
         -1},
        {"nothing, peer closes", {""}, 1024, 5000, AnswerEnd::Closed, "", 0, -1},
        {"nothing, kept open", {"", true}, 1024, 300, AnswerEnd::Deadline, "", 0, -1},
        {"buffer fills", {ok, true}, 16, 5000, AnswerEnd::Full, ok.substr(0, 16), 0, -1},
        {"buffer holds it exactly", {ok, true}, 43, 5000, AnswerEnd::Complete, ok, 38, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer server({c.script});
        TWSocket socket;
        ASSERT_TRUE(socket.Connect(server.Port(), "127.0.0.1", 5000000, AF_INET, SOCK_STREAM));
        ASSERT_EQ(socket.Send("GET / HTTP/1.1\r\n\r\n", 0), 18);
        // One byte more than ReadAnswer is told of, so that buffer[Received] can be checked even
        // when Received equals the size.
        std::vector<char> buffer(static_cast<size_t>(c.size) + 1, '#');
        const auto start = std::chrono::steady_clock::now();
        camera::AnswerRule rule = camera::UploadAnswer;
        rule.HeadLimitMs = c.limitMs;
        const camera::AnswerRead r = camera::ReadAnswer(socket, buffer.data(), c.size, rule);
        const double seconds = SecondsSince(start);
        EXPECT_EQ(r.End, c.end);
        EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(r.Received)), c.bytes);
        EXPECT_EQ(buffer[static_cast<size_t>(r.Received)], '#');  // nothing written beyond
        EXPECT_EQ(r.HeadLength, c.headLength);
        EXPECT_EQ(r.ContentLength, c.contentLength);
        if (c.end == AnswerEnd::Deadline) {
            // With a 300 ms limit the read must end between 0.29 and 0.8 s.
            EXPECT_GE(seconds, c.limitMs / 1000.0 - 0.01);
            EXPECT_LT(seconds, c.limitMs / 1000.0 + 0.5);
        } else {
            // The other rows have a 5 s limit, so ending within 1 s proves that the clock did not
            // end the read.
            EXPECT_LT(seconds, 1.0);
        }
    }
}

// One deadline for the whole answer: a peer dripping a byte per (fake) second is cut off after
// about 5 of them with the upload's 5 s limit.
TEST(CameraAnswer, DrippingPeerMeetsTheDeadline) {
    // The clock and the counter are declared before the server because the peer's callback refers
    // to both: destruction runs in reverse order, so the server goes first.
    testsupport::ScopedFakeClock clock;
    std::atomic<size_t> sent{0};
    FakePeer server(
        {{"", true, testsupport::BytePieces("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"), 5,
          [&](size_t) {
              // Each piece moves the fake time by 1 s but takes only about 5 ms of real time. A
              // limit that started again at each byte would let all 38 bytes in.
              clock->Advance(1000);
              ++sent;
          }}});
    TWSocket socket;
    ASSERT_TRUE(socket.Connect(server.Port(), "127.0.0.1", 5000000, AF_INET, SOCK_STREAM));
    ASSERT_EQ(socket.Send("GET / HTTP/1.1\r\n\r\n", 0), 18);
    char buffer[1024];
    const auto start = std::chrono::steady_clock::now();
    const camera::AnswerRead r =
        camera::ReadAnswer(socket, buffer, sizeof buffer, camera::UploadAnswer);
    EXPECT_LT(SecondsSince(start), 2.0);
    EXPECT_EQ(r.End, AnswerEnd::Deadline);
    // The peer sends while the reader reads, so the byte at the deadline may be in or not: 5 s
    // allow 5 bytes, give or take one.
    EXPECT_GE(r.Received, 4);
    EXPECT_LE(r.Received, 6);
    EXPECT_LE(sent.load(), 9u);
}

// The socket was never connected; that counts as Closed with 0 bytes, not as a deadline.
TEST(CameraAnswer, ClosedSocketReadsNothing) {
    TWSocket socket;
    char buffer[16];
    const camera::AnswerRead r =
        camera::ReadAnswer(socket, buffer, sizeof buffer, camera::UploadAnswer);
    EXPECT_EQ(r.End, AnswerEnd::Closed);
    EXPECT_EQ(r.Received, 0);
}

// The acceptance tests of a CGI answer, on the bytes that came with its head.
TEST(CameraAnswer, CgiAcceptance) {
    const struct {
        const char* name;
        // The length is read differently from ContentLength: line breaks before the number are
        // skipped and "+7x" gives 7, but the field name must match in case. The zero byte is
        // joined as a separate char because "\03" would be a single octal escape.
        std::string received;
        // Head and declared body must fit together: a head of 39 bytes leaves room for 61 in 100,
        // and 62 is refused.
        int capacity;
        int result;
        // 0 on a refusal. The loop starts its variable at -1, so these rows also prove that
        // AcceptQueryAnswer sets it when it refuses.
        int bodyLength;
    } cases[] = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nA=1", 4095, qrOk, 3},
        {"body still to come", "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", 4095, qrOk, 30},
        {"200 anywhere", "HTTP/1.1 404 No\r\nX: 1200\r\nContent-Length: 3\r\n\r\n", 4095, qrOk, 3},
        {"200 in the body", "HTTP/1.1 404 No\r\nContent-Length: 3\r\n\r\n200", 4095, qrOk, 3},
        {"no 200", "HTTP/1.1 404 No\r\nContent-Length: 3\r\n\r\nA=1", 4095, qrBadResponse, 0},
        {"request failed", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\nRequest failed", 4095,
         qrBadResponse, 0},
        {"length as strtol reads it", "HTTP/1.1 200 OK\r\nContent-Length: \r\n +7x\r\n\r\n", 4095,
         qrOk, 7},
        {"length field in another case", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", 4095,
         qrBadResponse, 0},
        {"length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 4095, qrBadResponse, 0},
        {"length negative", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", 4095, qrBadResponse,
         0},
        {"zero byte before the number",
         std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + '\0' + "3\r\n\r\n", 4095,
         qrBadResponse, 0},
        {"fits exactly", "HTTP/1.1 200 OK\r\nContent-Length: 61\r\n\r\n", 100, qrOk, 61},
        {"one byte too many", "HTTP/1.1 200 OK\r\nContent-Length: 62\r\n\r\n", 100, qrBadResponse,
         0},
        {"length beyond any int",
         "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", 4095, qrBadResponse,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int headLength = camera::HeadLength(c.received);
        ASSERT_GT(headLength, 0);
        int bodyLength = -1;
        EXPECT_EQ(camera::AcceptQueryAnswer(c.received, headLength, c.capacity, bodyLength),
                  c.result);
        EXPECT_EQ(bodyLength, c.bodyLength);
    }
}

// The upload's acceptance: an ended head and "200", no "Request failed", all before the first
// zero byte; no length is needed.
TEST(CameraAnswer, UploadAcceptance) {
    using namespace std::string_literals;
    const struct {
        const char* name;
        // The s suffix keeps a zero byte and the text behind it; without it the string would end
        // at that byte.
        std::string received;
        bool accepted;
    } cases[] = {
        {"ok without length", "HTTP/1.1 200 OK\r\n\r\n", true},
        {"ok with a body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"200 anywhere", "HTTP/1.1 404 No\r\nX: 1200\r\n\r\n", true},
        {"200 in the body", "HTTP/1.1 500 No\r\n\r\n200", true},
        {"no 200", "HTTP/1.1 401 Unauthorized\r\n\r\n", false},
        {"request failed", "HTTP/1.1 200 OK\r\n\r\nRequest failed", false},
        {"head not ended", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", false},
        {"head ends after a zero byte", "HTTP/1.1 200 OK\0\r\n\r\n"s, false},
        {"request failed after a zero byte", "HTTP/1.1 200 OK\r\n\r\n\0Request failed"s, true},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(camera::AcceptUploadAnswer(c.received), c.accepted);
    }
}

TEST(CameraAnswer, StatusCode) {
    const struct {
        std::string bytes;
        // 0 means no status. Exactly three digits are needed, so 2000 is not cut to 200, while the
        // reason phrase may be absent. Unlike the acceptance tests, a "200" elsewhere does not
        // count.
        int status;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 200},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", 401},
        {"HTTP/1.1 404\r\n", 404},
        {"HTTP/1.1 200 OK", 0},  // the line has not ended
        {"HTTP/1.1 20 OK\r\n", 0},
        {"HTTP/1.1 2000 OK\r\n", 0},
        {"HTTP/1.1 2x0 OK\r\n", 0},
        {"ICY 200 OK\r\n", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(camera::StatusCode(c.bytes), c.status);
    }
}

}  // namespace
