// The discovery worker inside an offscreen window, aimed at a fake camera on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "platform/Clock.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"
#include "support/Window.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Steady = std::chrono::steady_clock;

int MsSince(Steady::time_point start) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start).count());
}

// A reply to request, from camera a.b.c.d with the given web port; seqDelta shifts the echoed
// sequence.
Bytes Reply(const Bytes& request, const char* camera, uint16_t webPort, int seqDelta = 0) {
    Bytes r(discovery::ReplySize, 0);
    std::memcpy(r.data(), "KRAE", 4);
    r[7] = 1;
    r[8] = 0x0B;
    r[9] = 1;
    const uint16_t seq = static_cast<uint16_t>((request[11] | (request[12] << 8)) + seqDelta);
    r[11] = static_cast<uint8_t>(seq & 0xFF);
    r[12] = static_cast<uint8_t>(seq >> 8);
    in_addr a{};
    inet_pton(AF_INET, camera, &a);
    std::memcpy(r.data() + 13, &a, 4);
    r[299] = static_cast<uint8_t>(webPort & 0xFF);
    r[300] = static_cast<uint8_t>(webPort >> 8);
    return r;
}

// A camera on 127.0.0.1: records each request and answers with what the script returns.
class FakeCamera {
  public:
    using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

    FakeCamera() {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::LoopbackAddress(0);
        socklen_t len = sizeof a;
        if (sock_ < 0 || bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "fake camera cannot bind: " << std::strerror(errno);
            return;
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeCamera() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (sock_ >= 0) close(sock_);
    }
    uint16_t Port() const { return port_; }
    void SetScript(Script script) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }
    std::vector<Bytes> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    bool WaitForRequests(size_t n, int ms) {
        return testsupport::ProcessEventsUntil([&] { return Requests().size() >= n; }, ms);
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = nullptr;
        requests_.clear();
        haveWorker_ = false;
    }
    // Sends a datagram to where the last request came from.
    void Send(const Bytes& datagram) {
        std::lock_guard<std::mutex> lock(mutex_);
        SendLocked(datagram);
    }

  private:
    void SendLocked(const Bytes& d) {
        if (!haveWorker_) return;
        sendto(sock_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&worker_),
               sizeof worker_);
    }
    void Serve() {
        while (!stop_) {
            pollfd p{sock_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            uint8_t buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            Bytes request(buf, buf + n);
            requests_.push_back(request);
            worker_ = from;
            haveWorker_ = true;
            if (script_) {
                for (const Bytes& d : script_(request)) SendLocked(d);
            }
        }
    }

    int sock_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Script script_;
    std::vector<Bytes> requests_;
    sockaddr_in worker_{};
    bool haveWorker_ = false;
};

class FinderTest : public testsupport::WindowFixture {
  protected:
    FinderTest() {
        // Sleeps are real, so idle loops pace as usual; the tick count wraps during a test.
        clock_.SleepInRealTime();
    }
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
    }
    // Opens the window with its worker aimed at destinationPort on loopback, on the manual clock
    // or the real one.
    void OpenWindow(bool manualClock, uint16_t destinationPort) {
        if (manualClock) platform::SetClock(&clock_);
        DiscoveryTarget.Host = "127.0.0.1";
        DiscoveryTarget.Port = destinationPort;
        ASSERT_NO_FATAL_FAILURE(WindowFixture::OpenWindow());
        finder_ = Form1->Finder;
        ASSERT_NE(finder_, nullptr);
        Form1->ComboBox_IP->Items->Add("stale");
        Form1->StatusBar1->SetSimpleText("old");
    }
    // Closes the window as the program does and waits for both workers to end.
    void CloseWindow() {
        WindowFixture::CloseWindow();
        platform::SetClock(nullptr);
    }
    void TearDown() override { CloseWindow(); }
    // Arms a search and waits until the worker listens: it has taken the window start and made
    // its first window check, so what the test sends or advances from now on meets that loop.
    void StartSearchListening() {
        const int before = clock_.OtherThreadReadings();
        const size_t requests = camera_.Requests().size();
        finder_->StartSearch();
        ASSERT_TRUE(testsupport::ProcessEventsUntil(
            [&] { return clock_.OtherThreadReadings() >= before + 2; }, 2000));
        ASSERT_TRUE(camera_.WaitForRequests(requests + 1, 2000));
    }
    // Pumps the event loop (Synchronize steps) until the search has ended.
    bool WaitSearchEnd(int ms) {
        return testsupport::ProcessEventsUntil([&] { return finder_->Idle.load(); }, ms);
    }
    // Lets the listening window run out and wakes the worker so that it notices.
    void EndSearch() {
        clock_.Advance(2001);
        camera_.Send({0});
        EXPECT_TRUE(WaitSearchEnd(1000));
    }
    std::vector<std::string> Items() {
        std::vector<std::string> items;
        for (int i = 0; i < Form1->ComboBox_IP->Items->Count(); ++i) {
            items.push_back(Form1->ComboBox_IP->Items->Strings(i));
        }
        return items;
    }
    std::string Status() { return Form1->StatusBar1->SimpleText(); }
    std::string EditText() { return Form1->ComboBox_IP->Text(); }

    testsupport::FakeClock clock_{0xFFFFF000u};
    FakeCamera camera_;
    TThreadFinder* finder_ = nullptr;
};

TEST_F(FinderTest, ListsTheAcceptedReplies) {
    using Replies = std::function<std::vector<Bytes>(const Bytes&)>;
    struct Case {
        const char* name;
        Replies replies;
        std::vector<std::string> items;
        std::string editText;
    };
    const Case cases[] = {
        {"one camera; the address inside the reply, not the sender's",
         [](const Bytes& q) { return std::vector<Bytes>{Reply(q, "10.0.0.7", 80)}; },
         {"10.0.0.7"},
         "10.0.0.7"},
        {"every accepted reply listed, repeats too; only the first sets the edit text",
         [](const Bytes& q) {
             return std::vector<Bytes>{Reply(q, "10.0.0.7", 80), Reply(q, "10.0.0.7", 80),
                                       Reply(q, "10.0.0.8", 8080)};
         },
         {"10.0.0.7", "10.0.0.7", "10.0.0.8:8080"},
         "10.0.0.7"},
        {"wrong lengths, an older sequence and a bad status are dropped; web port 0 listed as "
         "the address alone",
         [](const Bytes& q) {
             Bytes shorter = Reply(q, "10.0.0.1", 80);
             shorter.pop_back();
             Bytes longer = Reply(q, "10.0.0.2", 80);
             longer.push_back(0);
             Bytes badStatus = Reply(q, "10.0.0.3", 80);
             badStatus[23] = 1;
             return std::vector<Bytes>{shorter, longer, Reply(q, "10.0.0.4", 80, -1), badStatus,
                                       Reply(q, "10.0.0.9", 0)};
         },
         {"10.0.0.9"},
         "10.0.0.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenWindow(true, camera_.Port());
        camera_.SetScript(c.replies);
        finder_->StartSearch();
        EXPECT_TRUE(Items().empty());
        EXPECT_EQ("", Status());
        const std::string status = "Found " + std::to_string(c.items.size()) + " Camera";
        EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return Status() == status; }, 2000));
        EndSearch();
        EXPECT_EQ(c.items, Items());
        EXPECT_EQ(c.editText, EditText());
        EXPECT_EQ(status, Status());

        // The first request of a fresh worker carries sequence 1.
        uint8_t expected[discovery::RequestSize];
        discovery::InitRequest(expected);
        discovery::SetRequestSequence(expected, 1);
        ASSERT_EQ(1u, camera_.Requests().size());
        EXPECT_EQ(Bytes(expected, expected + sizeof expected), camera_.Requests()[0]);
        CloseWindow();
        camera_.Reset();
    }
}

// Every reply of a burst from a large site: none dropped before the worker reads it.
TEST_F(FinderTest, BurstOfAThousandRepliesAllListed) {
    OpenWindow(true, camera_.Port());
    camera_.SetScript([](const Bytes& q) {
        std::vector<Bytes> replies;
        for (int i = 0; i < 1000; ++i) {
            const std::string address =
                "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            replies.push_back(Reply(q, address.c_str(), 80));
        }
        return replies;
    });
    finder_->StartSearch();
    EXPECT_TRUE(
        testsupport::ProcessEventsUntil([&] { return Status() == "Found 1000 Camera"; }, 30000))
        << Status();
    EndSearch();
    const std::vector<std::string> items = Items();
    ASSERT_EQ(1000u, items.size());
    EXPECT_EQ("10.1.0.1", items.front());
    EXPECT_EQ("10.1.3.250", items.back());
}

TEST_F(FinderTest, NoAnswerEndsAfterTwoSecondsAndLeavesTheEditText) {
    OpenWindow(false, camera_.Port());
    const auto start = Steady::now();
    finder_->StartSearch();
    ASSERT_TRUE(WaitSearchEnd(4000));
    const int elapsed = MsSince(start);
    EXPECT_GE(elapsed, 1900);
    EXPECT_LE(elapsed, 3000);
    EXPECT_TRUE(Items().empty());
    EXPECT_EQ("", Status());
    EXPECT_EQ("192.168.0.30", EditText());
    EXPECT_EQ(1u, camera_.Requests().size());
}

// Every 541-byte datagram restarts the 2 s window, accepted or not; other sizes do not.
TEST_F(FinderTest, ReplySizedDatagramsKeepItListening) {
    OpenWindow(true, camera_.Port());
    StartSearchListening();
    const Bytes junk(discovery::ReplySize, 0x5A);
    for (int i = 0; i < 4; ++i) {  // 6 s in all, never 2 s without a 541-byte datagram
        clock_.Advance(1500);
        camera_.Send(junk);
        testsupport::ProcessEventsFor(20);
        ASSERT_FALSE(finder_->Idle.load()) << "stopped listening after junk " << i;
    }
    camera_.Send(Reply(camera_.Requests()[0], "10.0.0.7", 80));
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return Items().size() == 1; }, 2000));

    const Bytes shorter(discovery::ReplySize - 1, 0x5A);
    clock_.Advance(1500);
    camera_.Send(shorter);
    testsupport::ProcessEventsFor(20);
    EXPECT_FALSE(finder_->Idle.load());
    clock_.Advance(1000);  // 2.5 s since the reply: a 540-byte datagram must not have restarted
    camera_.Send(shorter);
    EXPECT_TRUE(WaitSearchEnd(1000));
}

TEST_F(FinderTest, StartSearchWhileBusyChangesNothingAndSequenceRunsOn) {
    OpenWindow(true, camera_.Port());
    camera_.SetScript([](const Bytes& q) { return std::vector<Bytes>{Reply(q, "10.0.0.7", 80)}; });
    finder_->StartSearch();
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return Items().size() == 1; }, 2000));
    ASSERT_EQ(wsBusy, finder_->State.load());
    EXPECT_STREQ("192.168.0.30", Form1->HttpCgi.CameraHost);

    finder_->StartSearch();  // ignored: no target copy, list and status kept
    EXPECT_EQ(std::vector<std::string>{"10.0.0.7"}, Items());
    EXPECT_EQ("Found 1 Camera", Status());
    EXPECT_STREQ("192.168.0.30", Form1->HttpCgi.CameraHost);
    EXPECT_FALSE(finder_->Idle.load());
    EndSearch();
    EXPECT_EQ(1u, camera_.Requests().size());

    // The next search sends the next sequence and is answered again.
    ASSERT_TRUE(
        testsupport::ProcessEventsUntil([&] { return finder_->State.load() == wsIdle; }, 1000));
    finder_->StartSearch();
    EXPECT_STREQ("10.0.0.7", Form1->HttpCgi.CameraHost);
    ASSERT_TRUE(camera_.WaitForRequests(2, 2000));
    EXPECT_EQ(2, camera_.Requests()[1][11]);
    EXPECT_TRUE(
        testsupport::ProcessEventsUntil([&] { return Status() == "Found 1 Camera"; }, 2000));
    EndSearch();
}

TEST_F(FinderTest, TwoQuickPressesRunOneSearch) {
    OpenWindow(true, camera_.Port());
    finder_->StartSearch();
    StartSearchListening();
    EndSearch();
    testsupport::ProcessEventsFor(300);  // three idle passes
    EXPECT_TRUE(finder_->Idle.load());
    EXPECT_EQ(1u, camera_.Requests().size());
}

// Sends to port 0 fail at once; the 1000 ms pauses pass in fake time.
TEST_F(FinderTest, FailedSendsUseThreeSequencesAndTheNextSearchGoesOn) {
    clock_.SleepInRealTime(1000);  // pauses of a second or more pass at once
    OpenWindow(true, 0);
    for (uint32_t search = 1; search <= 2; ++search) {
        SCOPED_TRACE(search);
        finder_->StartSearch();
        ASSERT_TRUE(WaitSearchEnd(2000));
        EXPECT_EQ(3 * search, finder_->Sequence);
        EXPECT_EQ(3 * search, finder_->RequestBuf[11]);
        EXPECT_EQ(0, finder_->RequestBuf[12]);
        ASSERT_TRUE(
            testsupport::ProcessEventsUntil([&] { return finder_->State.load() == wsIdle; }, 1000));
    }
    EXPECT_EQ("", Status());
}

// Shutdown wakes the worker in its 2 s wait: the loop has ended when it returns.
TEST_F(FinderTest, ShutdownWakesTheDiscoveryWait) {
    OpenWindow(true, camera_.Port());
    StartSearchListening();
    auto start = Steady::now();
    finder_->Shutdown();
    EXPECT_LE(MsSince(start), 200);
    EXPECT_TRUE(finder_->QuitRequested.load());
    EXPECT_EQ(wsStopped, finder_->State.load());
    start = Steady::now();
    finder_->Shutdown();
    EXPECT_LE(MsSince(start), 50);

    // Before the thread body has made its first pass, Shutdown sets nothing.
    TThreadFinder suspended(true, "127.0.0.1", camera_.Port());
    suspended.Shutdown();
    EXPECT_FALSE(suspended.QuitRequested.load());
    EXPECT_EQ(wsStopped, suspended.State.load());
}

// The window closes while a search listens; a reply then arrives. The worker must leave the
// destroyed window alone (AddressSanitizer reports any touch).
TEST_F(FinderTest, ClosingTheWindowDuringASearch) {
    OpenWindow(true, camera_.Port());
    StartSearchListening();
    // Shutdown leaves a worker whose loop has not begun running: close once both have.
    ASSERT_TRUE(testsupport::ProcessEventsUntil(testsupport::WorkersBegun, 5000));
    const auto start = Steady::now();
    TCloseAction action = caFree;
    Form1->FormClose(Form1, action);
    EXPECT_LE(MsSince(start), 700);  // two workers, at most 250 ms each
    TThread::CloseSynchronize();
    App().DestroyForms();  // without waiting for the workers
    ASSERT_EQ(Form1, nullptr);
    camera_.Send(Reply(camera_.Requests()[0], "10.0.0.7", 80));
    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return finder_->Finished(); }, 1000));
}

}  // namespace
