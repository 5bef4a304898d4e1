// A request body counts as delivered once the peer has acknowledged it: against a peer on
// loopback with a tiny receive buffer that reads late or never, the answer's 5 s start at the
// acknowledgement, a queue that stops moving fails within the send limit, and a stop ends the
// wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "camera/Exchange.h"
#include "net/Stop.h"
#include "support/FakePeer.h"

namespace {

using Steady = std::chrono::steady_clock;
using testsupport::FakePeer;
using testsupport::Script;

constexpr size_t kBody = 128 * 1024;

// The body in 1 KiB pieces; tells when the last one was handed over and what it was told.
class Body : public camera::BodySource {
  public:
    explicit Body(bool begin = true) : begin_(begin), data_(kBody, 'x') {}
    Step Next(std::string_view& piece) override {
        if (at_ == data_.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            handedAll_ = true;
            changed_.notify_all();
            return Step::End;
        }
        piece = std::string_view(data_).substr(at_, 1024);
        at_ += piece.size();
        return Step::Piece;
    }
    bool Beginning() override { return begin_; }
    void Unacknowledged(uint64_t pending) override {
        if (pending > 0) sawPending = true;
    }
    void Delivered() override { delivered = true; }
    bool WaitHandedAll(int ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [this] { return handedAll_; });
    }

    std::atomic<bool> sawPending{false};
    std::atomic<bool> delivered{false};

  private:
    bool begin_;
    std::string data_;
    size_t at_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool handedAll_ = false;
};

std::string Head() {
    return "POST /cgi/maker/firmwareupgrade.cgi HTTP/1.0\r\nContent-Length: " +
           std::to_string(kBody) + "\r\n\r\n";
}

// A peer that takes the head and then reads nothing until resumed, through a tiny window.
Script LateReader() {
    Script s;
    s.waitForResume = true;
    s.readBody = true;
    // The answer is complete 2 s after the body has been read.
    s.pieces = {"HTTP/1.1 200 OK\r\n", "Content-Length: 0\r\n\r\n"};
    s.pauseMs = 2000;
    return s;
}
constexpr testsupport::FakePeerOptions kTinyWindow{2048};

struct Outcome {
    camera::ExchangeResult x;
    double seconds = 0;
};

std::future<Outcome> Start(TWSocket& socket, const FakePeer& peer, Body& body) {
    return std::async(std::launch::async, [&socket, &peer, &body] {
        char buffer[1024];
        const std::string head = Head();
        const auto start = Steady::now();
        Outcome o;
        o.x = camera::Exchange(socket, "127.0.0.1", peer.Port(), head, &body, camera::UploadAnswer,
                               buffer, sizeof buffer);
        o.seconds = std::chrono::duration<double>(Steady::now() - start).count();
        return o;
    });
}

// The peer starts reading 4 s after the last byte was handed over and answers 2 s after it
// has read it all: 6 s after the handover, 2 s after the acknowledgement.
TEST(Delivery, TheAnswersDeadlineStartsAtTheAcknowledgement) {
    FakePeer peer({LateReader()}, kTinyWindow);
    TWSocket socket;
    Body body;
    auto run = Start(socket, peer, body);
    ASSERT_TRUE(body.WaitHandedAll(10000)) << "the body did not fit the send queue";
    std::this_thread::sleep_for(std::chrono::seconds(4));  // the camera busy elsewhere
    EXPECT_FALSE(body.delivered.load());
    peer.Resume();
    const Outcome o = run.get();
    EXPECT_EQ(qrOk, o.x.Result);
    EXPECT_EQ(200, o.x.Status);
    EXPECT_TRUE(o.x.Began);
    EXPECT_TRUE(o.x.Delivered);
    EXPECT_TRUE(body.delivered.load());
    EXPECT_TRUE(body.sawPending.load());
}

// A peer that never reads: the queue stops moving and the send limit ends the transaction as
// a failed send; a stop ends the same wait at once.
TEST(Delivery, AStalledQueueFailsWithinTheSendLimitAndAStopEndsItAtOnce) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "stall");
        Script never;
        never.waitForResume = true;
        FakePeer peer({never}, kTinyWindow);
        StopSource source;
        TWSocket socket(source.Token());
        // A stop must not wait for the limit.
        socket.SendTimeout = stop ? 30000 : 500;
        Body body;
        auto run = Start(socket, peer, body);
        ASSERT_TRUE(body.WaitHandedAll(10000)) << "the body did not fit the send queue";
        if (stop) source.RequestStop();
        const Outcome o = run.get();
        EXPECT_EQ(qrSendFailed, o.x.Result);
        EXPECT_TRUE(o.x.Began);
        EXPECT_FALSE(o.x.Delivered);
        EXPECT_FALSE(body.delivered.load());
        EXPECT_LT(o.seconds, stop ? 5.0 : 10.0);
        if (!stop) {
            EXPECT_GE(o.seconds, 0.5);
        }
    }
}

// Beginning() refusing: the connection is made, but not a byte of the request goes.
TEST(Delivery, ARefusedBeginningSendsNothing) {
    Script any;
    any.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    FakePeer peer({any});
    TWSocket socket;
    Body body(false);
    const Outcome o = Start(socket, peer, body).get();
    EXPECT_EQ(qrSendFailed, o.x.Result);
    EXPECT_FALSE(o.x.Began);
    EXPECT_FALSE(o.x.Delivered);
    std::optional<std::string> received;
    for (int i = 0; i < 100 && !(received = peer.Received(0)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(received.has_value());
    EXPECT_EQ("", *received);
}

}  // namespace
