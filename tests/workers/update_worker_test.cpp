// The update worker inside an offscreen window, against the simulated camera and a raw recording
// peer on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "platform/Settings.h"
#include "support/FakeClock.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

// The maker account of these tests (12 and 14 lower-case letters).
constexpr char kUser[] = "servicemaker";
constexpr char kPassword[] = "firmwarekeyabc";

constexpr char kSuccess[] = "Server result update success!";
constexpr char kTimeout[] = "Waiting Server Result Timeout!";

using Texts = std::vector<std::string>;

std::string AuthorizationLine() {
    const QByteArray credentials = QByteArray(kUser) + ':' + kPassword;
    return "Authorization: Basic " + credentials.toBase64().toStdString() + "\r\n";
}

// Package bytes that differ from chunk to chunk.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 1024) & 0xFF);
    return s;
}

std::string Sha256Hex(const std::string& data) {
    return QCryptographicHash::hash(QByteArray::fromStdString(data), QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

Texts Progress(std::initializer_list<int> values) {
    Texts t;
    for (int v : values) t.push_back("FW Update process " + std::to_string(v));
    return t;
}

class TempDir {
  public:
    TempDir() {
        char templ[] = "/tmp/tw-update-XXXXXX";
        path_ = mkdtemp(templ);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string Write(const std::string& name, const std::string& content) {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // A file of size bytes without data blocks.
    std::string Sparse(const std::string& name, off_t size) {
        const std::string p = path_ + "/" + name;
        const int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_EQ(0, ftruncate(fd, size));
        close(fd);
        return p;
    }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// A port on loopback where nothing listens.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = testsupport::LoopbackAddress(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// What the raw peer does with an upload.
struct PeerOptions {
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    long resetAfterBody = -1;     // >= 0: reset the connection once this much body came
    bool pauseAfterHead = false;  // read nothing after the head until Resume
    int receiveBuffer = 0;        // SO_RCVBUF of the upload connection, 0: default
};

// An HTTP peer on 127.0.0.1 that records the upload byte for byte. A POST is read up to its
// Content-Length (or as the options say), answered, and then read on until the client closes;
// a GET (the finish query) is answered with finish=0.
class RawPeer {
  public:
    explicit RawPeer(PeerOptions options = PeerOptions()) : options_(std::move(options)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (options_.receiveBuffer > 0) {
            setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer,
                       sizeof options_.receiveBuffer);
        }
        sockaddr_in a = testsupport::LoopbackAddress(0);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(listen_, 16);
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~RawPeer() {
        stop_.store(true);
        Resume();
        acceptor_.join();
        for (auto& t : handlers_) t.join();
        close(listen_);
    }
    uint16_t Port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    int Connections() const { return connections_.load(); }
    void Resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
        changed_.notify_all();
    }
    // Everything the upload connection carried, once the client has closed it.
    std::optional<std::string> Upload() {
        std::lock_guard<std::mutex> lock(mutex_);
        return upload_;
    }

  private:
    void AcceptLoop() {
        while (!stop_.load()) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            handlers_.emplace_back([this, fd] { Handle(fd); });
        }
    }
    // Reads up to want more bytes into data (0: whatever comes); false on end or stop.
    bool ReadMore(int fd, std::string& data, size_t want = 65536) {
        char buf[65536];
        while (!stop_.load()) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = recv(fd, buf, std::min(want, sizeof buf), 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<size_t>(n));
            return true;
        }
        return false;
    }
    void Handle(int fd) {
        std::string data;
        size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore(fd, data)) {
                close(fd);
                return;
            }
        }
        headEnd += 4;
        if (data.rfind("GET ", 0) == 0) {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfinish=0\r\n";
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(fd);
            return;
        }
        if (options_.pauseAfterHead) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return resumed_; });
        }
        const size_t at = data.find("Content-Length: ");
        const size_t length = at < headEnd ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
        bool open = true;
        while (open && data.size() - headEnd < length) {
            if (options_.resetAfterBody >= 0 &&
                data.size() - headEnd >= static_cast<size_t>(options_.resetAfterBody)) {
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            open = ReadMore(fd, data);
        }
        if (open && options_.resetAfterBody < 0) {
            send(fd, options_.answer.data(), options_.answer.size(), MSG_NOSIGNAL);
            shutdown(fd, SHUT_WR);
            while (ReadMore(fd, data)) {
            }
        }
        close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        upload_ = std::move(data);
    }

    PeerOptions options_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> handlers_;  // touched by the acceptor thread only until join
    std::mutex mutex_;
    std::condition_variable changed_;
    bool resumed_ = false;
    std::optional<std::string> upload_;
};

simcam::Config CameraConfig() {
    simcam::Config c;
    c.DiscoveryEnabled = false;
    c.HttpPort = 0;
    c.MakerUser = kUser;
    c.MakerPassword = kPassword;
    c.UploadCloseAfterAnswer = true;
    return c;
}

std::string CameraAddress(const simcam::SimCamera& camera) {
    return "127.0.0.1:" + std::to_string(camera.HttpPort());
}

class UpdateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        platform::SetCurrentSettings({"", kUser, kPassword});
    }
    void TearDown() override { CloseWindow(); }

    void OpenWindow() {
        Form1 = new TForm1(nullptr);
        updater_ = Form1->Updater;
        ASSERT_NE(updater_, nullptr);
        // Both loops have begun (a Shutdown before that would not stop them). The discovery
        // worker is stopped: its idle pauses would move a fake clock under the polling.
        ASSERT_TRUE(testsupport::ProcessEventsUntil(
            [] {
                return Form1->Finder->State.load() != wsStopped &&
                       Form1->Updater->State.load() != wsStopped;
            },
            2000));
        Form1->Finder->Shutdown();
        ASSERT_TRUE(
            testsupport::ProcessEventsUntil([] { return Form1->Finder->Finished(); }, 2000));
        updater_->OnStatusShown = [this](const char* text) {
            shown_.emplace_back(text);
            if (std::strncmp(text, "FW Update", 9) == 0) {
                for (TButton* b : {Form1->Button_GetIP, Form1->Button_GetCamInfo,
                                   Form1->Button_Update, Form1->Button_FactoryReset}) {
                    if (b->Enabled()) enabledDuringJob_ = true;
                }
            }
            if (onShown_) onShown_(text);
        };
    }
    // Closes the window as the program does: both workers are told to stop, Synchronize is
    // closed, the workers end, and the window goes.
    void CloseWindow() {
        if (Form1 == nullptr) return;
        TCloseAction action = caFree;
        Form1->FormClose(Form1, action);
        TThread::CloseSynchronize();
        ASSERT_TRUE(TThread::WaitForAllFinished(3000));
        DestroyWindow();
    }
    // The workers stay, as in the program.
    static void DestroyWindow() {
        delete Form1;
        Form1 = nullptr;
        TThread::OpenSynchronize();
    }

    // Presses Update with the given address and file and lets the job run to its end; returns
    // the status bar's final text.
    std::string RunUpdate(const std::string& address, const std::string& file, int ms = 20000) {
        Form1->ComboBox_IP->SetText(address);
        Form1->Edit_File->SetText(file);
        shown_.clear();
        enabledDuringJob_ = false;
        Form1->Button_Update->Click();
        EXPECT_EQ("Update FW...", Form1->StatusBar1->SimpleText());
        EXPECT_TRUE(testsupport::ProcessEventsUntil([this] { return updater_->Idle.load(); }, ms));
        EXPECT_FALSE(enabledDuringJob_);
        for (TButton* b : {Form1->Button_GetIP, Form1->Button_GetCamInfo, Form1->Button_Update,
                           Form1->Button_FactoryReset}) {
            EXPECT_TRUE(b->Enabled());
        }
        return Form1->StatusBar1->SimpleText();
    }
    // The progress texts shown so far, the final message left out.
    Texts ProgressShown() const {
        Texts t;
        for (const auto& s : shown_) {
            if (s.rfind("FW Update process ", 0) == 0) t.push_back(s);
        }
        return t;
    }

    std::optional<testsupport::ScopedFakeClock> clock_;  // outlives the workers' use of it
    TempDir dir_;
    TThreadUpdate* updater_ = nullptr;
    Texts shown_;
    bool enabledDuringJob_ = false;
    std::function<void(const char*)> onShown_;
};

TEST_F(UpdateTest, UploadsThePackageAndFollowsTheUpgrade) {
    clock_.emplace();
    simcam::SimCamera camera(CameraConfig());  // finish reads 1, 1, 1, then 0
    ASSERT_TRUE(camera.Start());
    OpenWindow();
    const std::string package = Pattern(10240);
    const std::string file = dir_.Write("fw.pck", package);
    // A press while the job runs changes nothing, not even the path the job sends.
    onShown_ = [&](const char*) {
        Form1->Edit_File->SetText(dir_.Path() + "/other.pck");
        updater_->StartUpdate();
    };

    EXPECT_EQ(kSuccess, RunUpdate(CameraAddress(camera), file));

    Texts expected = Progress({4, 8, 12, 16, 20, 24, 28, 32, 36, 40});
    expected.push_back(kSuccess);
    EXPECT_EQ(expected, shown_);  // the polling's own 40s are not shown again
    EXPECT_EQ(dir_.Path() + "/other.pck", Form1->Edit_File->Text());
    const simcam::Stats stats = camera.GetStats();
    EXPECT_EQ(1, stats.Uploads);
    EXPECT_TRUE(stats.UploadValid) << stats.UploadError;
    EXPECT_EQ(10240u, stats.UploadSize);
    EXPECT_EQ(Sha256Hex(package), stats.UploadSha256);
    EXPECT_EQ(4, stats.FinishQueries);
    ASSERT_FALSE(stats.Heads.empty());
    const std::string& head = stats.Heads.front();
    EXPECT_EQ(0u, head.rfind("POST /cgi/maker/firmwareupgrade.cgi?type=overwrite HTTP/1.1\r\n", 0));
    EXPECT_TRUE(head.find(AuthorizationLine()) != std::string::npos);  // never printed
    EXPECT_EQ(std::string::npos, head.find("Host:"));
    // The maker account stays in the web client; the window's account is not used.
    EXPECT_TRUE(std::strcmp(kUser, Form1->HttpCgi.UserName) == 0);
    EXPECT_EQ(wsIdle, updater_->State.load());
}

// A worker whose loop has not begun: Shutdown sets nothing, and a job armed now runs once the
// loop starts.
TEST_F(UpdateTest, ArmedBeforeItsLoopBegins) {
    simcam::Config config = CameraConfig();
    config.FinishScript = {"0"};
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    OpenWindow();
    TThreadUpdate worker(true);
    worker.Shutdown();
    EXPECT_FALSE(worker.QuitRequested.load());
    Form1->ComboBox_IP->SetText(CameraAddress(camera));
    Form1->Edit_File->SetText(dir_.Write("fw.pck", "abc"));
    worker.StartUpdate();
    EXPECT_FALSE(worker.Idle.load());

    worker.Start();

    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return worker.Idle.load(); }, 5000));
    EXPECT_EQ(kSuccess, Form1->StatusBar1->SimpleText());
    EXPECT_TRUE(Form1->Button_Update->Enabled());
    worker.Shutdown();
    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return worker.Finished(); }, 2000));
}

// Past 2^32 / 40 bytes, count x 40 no longer fits 32 bits: the numbers must still rise one by
// one.
TEST_F(UpdateTest, LargePackageShowsEveryProgressNumber) {
    simcam::Config config = CameraConfig();
    config.FinishScript = {"0"};
    config.UploadHash = false;
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    OpenWindow();

    EXPECT_EQ(kSuccess, RunUpdate(CameraAddress(camera), dir_.Sparse("big.pck", 120000000)));

    Texts expected;
    for (int i = 0; i <= 40; ++i) expected.push_back("FW Update process " + std::to_string(i));
    EXPECT_EQ(expected, ProgressShown());
    EXPECT_EQ(120000000u, camera.GetStats().UploadSize);
}

// The polling in fake time: every 400 ms of it is one fake Sleep.
TEST_F(UpdateTest, PollingEndsInOneOfItsFourWays) {
    struct Case {
        const char* what;
        std::vector<std::string> script;
        int refuseFirst;
        int stopAfter;
        bool withoutKey;
        uint32_t clockStart;
        const char* message;
        int queries;  // -1: not checked
        const char* lastProgress;
    };
    const Case cases[] = {
        {"1, 1, 1, then 0", {"1", "1", "1", "0"}, 0, -1, false, 1000, kSuccess, 4, "40"},
        {"3 at once", {"3"}, 0, -1, false, 1000, "Server result update fail!", 1, "40"},
        {"2", {"2"}, 0, -1, false, 1000, kSuccess, 1, "40"},
        {"a word reads as 0", {"done"}, 0, -1, false, 1000, kSuccess, 1, "40"},
        {"empty reads as 0", {""}, 0, -1, false, 1000, kSuccess, 1, "40"},
        // 75 refused queries fill the first 30 s; refusals are tolerated for 60 s.
        {"rebooting for 30 s", {"0"}, 75, -1, false, 1000, kSuccess, 76, "55"},
        // Answers for the queries at 0 .. 50 s, unreachable after; the failure at 60 s ends it.
        {"gone after 50 s", {"1"}, 0, 126, false, 1000, "Http Error about query result!", -1, "70"},
        // Queries at 0, 0.4, ... 119.6 s; the check at 120 s ends it.
        {"only ever 1", {"1"}, 0, -1, false, 1000, kTimeout, 300, "99"},
        {"no finish value", {"1"}, 0, -1, true, 1000, kTimeout, 300, "99"},
        {"across the tick wrap", {"1"}, 0, -1, false, 0xFFFFFFFFu - 50000, kTimeout, 300, "99"},
    };
    clock_.emplace();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (*clock_)->Set(c.clockStart);
        simcam::Config config = CameraConfig();
        config.FinishScript = c.script;
        config.RefuseFirstFinish = c.refuseFirst;
        config.StopAfterFinishQueries = c.stopAfter;
        config.FinishWithoutKey = c.withoutKey;
        simcam::SimCamera camera(config);
        ASSERT_TRUE(camera.Start());
        OpenWindow();
        // The idle loop moves fake time; the polling's own time starts at the upload's end.
        bool clockSet = false;
        onShown_ = [&](const char*) {
            if (!clockSet) (*clock_)->Set(c.clockStart);
            clockSet = true;
        };

        EXPECT_EQ(c.message, RunUpdate(CameraAddress(camera), dir_.Write("fw.pck", "abc")));

        if (c.queries >= 0) {
            EXPECT_EQ(c.queries, camera.GetStats().FinishQueries);
        }
        ASSERT_GE(shown_.size(), 2u);
        EXPECT_EQ(std::string("FW Update process ") + c.lastProgress, shown_[shown_.size() - 2]);
        EXPECT_EQ(c.message, shown_.back());
        CloseWindow();
    }
}

TEST_F(UpdateTest, ShutdownDuringPollingEndsWithTheTimeoutMessage) {
    clock_.emplace();
    simcam::Config config = CameraConfig();
    config.FinishScript = {"1"};
    simcam::SimCamera camera(config);
    ASSERT_TRUE(camera.Start());
    OpenWindow();
    Form1->ComboBox_IP->SetText(CameraAddress(camera));
    Form1->Edit_File->SetText(dir_.Write("fw.pck", "abc"));
    updater_->StartUpdate();
    ASSERT_TRUE(testsupport::ProcessEventsUntil(
        [&] { return camera.GetStats().FinishQueries >= 3; }, 5000));

    updater_->Shutdown();

    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return updater_->Finished(); }, 5000));
    EXPECT_EQ(kTimeout, Form1->StatusBar1->SimpleText());
    EXPECT_EQ(wsStopped, updater_->State.load());
    EXPECT_LT(camera.GetStats().FinishQueries, 300);
}

// Closing the window while the package is on its way, and while the camera is polled: the
// worker stops at once and leaves the destroyed window alone (AddressSanitizer would tell).
TEST_F(UpdateTest, ClosingTheWindowMidJob) {
    for (const bool duringUpload : {true, false}) {
        SCOPED_TRACE(duringUpload ? "during the upload" : "during the polling");
        simcam::Config config = CameraConfig();
        config.FinishScript = {"1"};
        simcam::SimCamera camera(config);
        ASSERT_TRUE(camera.Start());
        OpenWindow();
        Form1->ComboBox_IP->SetText(CameraAddress(camera));
        Form1->Edit_File->SetText(duringUpload ? dir_.Sparse("big.pck", 1 << 30)
                                               : dir_.Write("fw.pck", "abc"));
        updater_->StartUpdate();
        ASSERT_TRUE(testsupport::ProcessEventsUntil(
            [&] { return duringUpload ? !shown_.empty() : camera.GetStats().FinishQueries >= 2; },
            5000));

        const auto start = std::chrono::steady_clock::now();
        TCloseAction action = caFree;
        Form1->FormClose(Form1, action);
        TThread::CloseSynchronize();
        ASSERT_TRUE(TThread::WaitForAllFinished(2000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        // The job's last message, never shown: the window was going.
        EXPECT_STREQ(duringUpload ? "Http Sending Size unmatch!" : kTimeout, updater_->StatusText);
        DestroyWindow();
        if (duringUpload) {
            EXPECT_LT(camera.GetStats().UploadSize, uint64_t{1} << 30);
        }
    }
}

TEST_F(UpdateTest, EveryFailureEndsTheJobWithItsMessage) {
    simcam::SimCamera camera(CameraConfig());
    ASSERT_TRUE(camera.Start());
    OpenWindow();
    const std::string small = dir_.Write("fw.pck", Pattern(3000));
    mkdir((dir_.Path() + "/folder.pck").c_str(), 0700);
    PeerOptions noBlankLine;
    noBlankLine.answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    PeerOptions resetAtOnce;
    resetAtOnce.resetAfterBody = 0;
    PeerOptions resetMidway;
    resetMidway.resetAfterBody = 1 << 20;

    enum Peer { None, Camera, Raw };
    struct Case {
        const char* what;
        Peer peer;
        simcam::UploadMode mode;
        PeerOptions raw;
        std::string file;
        const char* message;
        bool connects;
    };
    const uint64_t limit = 2147483647 - 168;  // the largest package whose lengths fit 32 bits
    const Case cases[] = {
        {"no such file", Raw, {}, {}, dir_.Path() + "/missing.pck", "Open File Fail!", false},
        {"empty file box", Raw, {}, {}, "", "Open File Fail!", false},
        {"a folder", Raw, {}, {}, dir_.Path() + "/folder.pck", "Open File Fail!", false},
        {"2 GiB",
         Raw,
         {},
         {},
         dir_.Sparse("huge.pck", off_t{1} << 31),
         "Package too large!",
         false},
        {"body length over 32 bits",
         Raw,
         {},
         {},
         dir_.Sparse("over.pck", limit + 1),
         "Package too large!",
         false},
        // The largest package goes out; the peer cuts it off after the head.
        {"largest package",
         Raw,
         {},
         resetAtOnce,
         dir_.Sparse("largest.pck", limit),
         "Http Sending Fail!",
         true},
        {"connection cut mid-package",
         Raw,
         {},
         resetMidway,
         dir_.Sparse("mid.pck", 64 << 20),
         "Http Sending Fail!",
         true},
        {"connection refused", None, {}, {}, small, "Connect Camera Fail!", false},
        {"401", Camera, simcam::UploadMode::Unauthorized, {}, small, "Http Response Error!", true},
        {"Request failed",
         Camera,
         simcam::UploadMode::RequestFailed,
         {},
         small,
         "Http Response Error!",
         true},
        {"answer without an empty line", Raw, {}, noBlankLine, small, "Http Response Error!", true},
        {"no answer within 5 s",
         Camera,
         simcam::UploadMode::NoAnswer,
         {},
         small,
         "Http Receiving Response TimeOut!",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<RawPeer> raw;
        std::string address = "127.0.0.1:" + std::to_string(ClosedPort());
        const int uploadsBefore = camera.GetStats().Uploads;
        if (c.peer == Raw) {
            raw = std::make_unique<RawPeer>(c.raw);
            address = raw->Address();
        } else if (c.peer == Camera) {
            camera.Configure([&](simcam::Config& config) {
                config.Upload = c.mode;
                // A silent camera keeps the connection open, so the read waits its 5 s.
                config.UploadCloseAfterAnswer = c.mode != simcam::UploadMode::NoAnswer;
            });
            address = CameraAddress(camera);
        }
        const auto start = std::chrono::steady_clock::now();

        EXPECT_EQ(c.message, RunUpdate(address, c.file));

        ASSERT_FALSE(shown_.empty());
        EXPECT_EQ(c.message, shown_.back());
        if (c.mode == simcam::UploadMode::NoAnswer && c.peer == Camera) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
        }
        if (raw) {
            EXPECT_EQ(c.connects, raw->Connections() > 0);
        } else if (c.peer == Camera) {
            EXPECT_EQ(uploadsBefore + 1, camera.GetStats().Uploads);
        }
        if (c.peer == Raw && c.connects && c.raw.resetAfterBody == 0) {
            ASSERT_TRUE(
                testsupport::ProcessEventsUntil([&] { return raw->Upload().has_value(); }, 2000));
            EXPECT_NE(std::string::npos,
                      raw->Upload()->find("Content-Length: 2147483647\r\n\r\n--AsCg5y\r\n"));
        }
    }
}

// A package that shrinks while it is sent: the send stalls at the peer, the file is cut to
// half, and the job ends without the closing line.
TEST_F(UpdateTest, PackageShrinkingDuringTheSend) {
    PeerOptions options;
    options.pauseAfterHead = true;
    options.receiveBuffer = 64 * 1024;
    RawPeer peer(options);
    OpenWindow();
    const size_t size = 64u << 20;
    const std::string file = dir_.Sparse("fw.pck", static_cast<off_t>(size));
    Form1->ComboBox_IP->SetText(peer.Address());
    Form1->Edit_File->SetText(file);
    updater_->StartUpdate();
    // The socket buffers fill up (a few MiB) and the worker blocks in a send.
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return !shown_.empty(); }, 5000));
    testsupport::ProcessEventsFor(300);
    const int progress = std::atoi(shown_.back().c_str() + 18);
    ASSERT_LT(progress, 18) << "the send did not stall early enough";
    ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(size / 2)));
    peer.Resume();

    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return updater_->Idle.load(); }, 10000));
    EXPECT_EQ("Http Sending Size unmatch!", Form1->StatusBar1->SimpleText());
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return peer.Upload().has_value(); }, 2000));
    const std::string upload = *peer.Upload();
    const size_t partHead = upload.find("Content-Length: 67108864\r\n\r\n");
    ASSERT_NE(std::string::npos, partHead);
    EXPECT_EQ(partHead + 28 + size / 2, upload.size());  // the data, and no closing line
}

// What goes over the wire, byte for byte.
TEST_F(UpdateTest, WireBytes) {
    struct Case {
        size_t size;
        const char* bodyLength;
        Texts progress;
        bool proxy;
    };
    const Case cases[] = {
        {0, "159", Progress({40}), false},  // the upload shows none; the polling 40
        {1000, "1162", Progress({40}), false},     {1024, "1186", Progress({40}), false},
        {1025, "1187", Progress({39, 40}), false}, {1000, "1162", Progress({40}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + (c.proxy ? " bytes through the proxy" : " bytes"));
        RawPeer peer;
        // Through the proxy the camera's address is only named in the request.
        if (c.proxy) setenv("http_proxy", ("http://" + peer.Address()).c_str(), 1);
        OpenWindow();
        const std::string package = Pattern(c.size);
        const std::string address = c.proxy ? "192.168.0.30:8080" : peer.Address();

        EXPECT_EQ(kSuccess, RunUpdate(address, dir_.Write("fw.pck", package)));

        ASSERT_TRUE(
            testsupport::ProcessEventsUntil([&] { return peer.Upload().has_value(); }, 2000));
        std::string upload = *peer.Upload();
        const std::string auth = AuthorizationLine();
        const size_t at = upload.find(auth);
        ASSERT_NE(std::string::npos, at) << "no Authorization line";
        upload.erase(at, auth.size());  // the account never reaches a failure message
        const std::string requestLine =
            c.proxy ? "POST HTTP://192.168.0.30:8080/cgi/maker/firmwareupgrade.cgi?type=overwrite "
                      "HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: 192.168.0.30\r\n"
                    : "POST /cgi/maker/firmwareupgrade.cgi?type=overwrite HTTP/1.1\r\n";
        const std::string expected =
            requestLine +
            "Content-Type: multipart/form-data; boundary=AsCg5y\r\n"
            "Content-Length: " +
            c.bodyLength +
            "\r\n\r\n"
            "--AsCg5y\r\n"
            "Content-Disposition: form-data; name=\"firmware.bin\"; filename=\"firmware.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(c.size) + "\r\n\r\n" + package + "--AsCg5y\r\n";
        EXPECT_EQ(at, requestLine.size());
        EXPECT_EQ(expected, upload);
        EXPECT_EQ(c.progress, ProgressShown());
        CloseWindow();
        unsetenv("http_proxy");
    }
}

}  // namespace
