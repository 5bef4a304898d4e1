// The update worker inside an offscreen window, against the simulated camera and a raw recording
// peer on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "platform/Settings.h"
#include "support/FakeClock.h"
#include "support/FakePeer.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "support/Window.h"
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

using testsupport::FakePeer;
using testsupport::Script;

// What the raw peer does with an upload.
struct PeerOptions {
    std::string answer = "HTTP/1.1 200 OK\r\n\r\n";
    long resetAfterBody = -1;     // >= 0: reset the connection once this much body came
    bool pauseAfterHead = false;  // read nothing after the head until FakePeer::Resume
    int receiveBuffer = 0;        // SO_RCVBUF of the upload connection, 0: default
};

// An HTTP peer on 127.0.0.1 that records the upload byte for byte. A POST is read up to its
// Content-Length (or as the options say), answered, and then read on until the client closes;
// a GET (the finish query) is answered with finish=0.
std::unique_ptr<FakePeer> RawPeer(const PeerOptions& options = PeerOptions()) {
    return std::make_unique<FakePeer>(
        [options](const std::string& head) {
            if (head.rfind("GET ", 0) == 0) {
                return Script{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nfinish=0\r\n"};
            }
            Script upload{options.answer};
            upload.readBody = true;
            upload.resetAfterBody = options.resetAfterBody;
            upload.waitForResume = options.pauseAfterHead;
            upload.readToEnd = true;
            return upload;
        },
        FakePeer::Options{options.receiveBuffer});
}

// Everything the upload's connection carried, once the peer has closed it.
std::optional<std::string> Upload(FakePeer& peer) {
    for (size_t i = 0; i < static_cast<size_t>(peer.Connections()); ++i) {
        std::optional<std::string> received = peer.Received(i);
        if (received && received->rfind("POST ", 0) == 0) return received;
    }
    return std::nullopt;
}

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
    return testsupport::Loopback(camera.HttpPort());
}

class UpdateTest : public testsupport::WindowFixture {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        platform::SetCurrentSettings({"", kUser, kPassword});
    }

    void OpenWindow() {
        ASSERT_NO_FATAL_FAILURE(WindowFixture::OpenWindow());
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
    testsupport::TempDir dir_{"tw-update"};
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
        Form1->Edit_File->SetText(dir_.File("other.pck"));
        updater_->StartUpdate();
    };

    EXPECT_EQ(kSuccess, RunUpdate(CameraAddress(camera), file));

    Texts expected = Progress({4, 8, 12, 16, 20, 24, 28, 32, 36, 40});
    expected.push_back(kSuccess);
    EXPECT_EQ(expected, shown_);  // the polling's own 40s are not shown again
    EXPECT_EQ(dir_.File("other.pck"), Form1->Edit_File->Text());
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
        ASSERT_NO_FATAL_FAILURE(CloseWindow(2000));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
        // The job's last message, never shown: the window was going. The worker outlives it.
        EXPECT_STREQ(duringUpload ? "Http Sending Size unmatch!" : kTimeout, updater_->StatusText);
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
    mkdir(dir_.File("folder.pck").c_str(), 0700);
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
        {"no such file", Raw, {}, {}, dir_.File("missing.pck"), "Open File Fail!", false},
        {"empty file box", Raw, {}, {}, "", "Open File Fail!", false},
        {"a folder", Raw, {}, {}, dir_.File("folder.pck"), "Open File Fail!", false},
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
        std::unique_ptr<FakePeer> raw;
        std::string address = testsupport::Loopback(testsupport::FreePort());
        const int uploadsBefore = camera.GetStats().Uploads;
        if (c.peer == Raw) {
            raw = RawPeer(c.raw);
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
                testsupport::ProcessEventsUntil([&] { return Upload(*raw).has_value(); }, 2000));
            EXPECT_NE(std::string::npos,
                      Upload(*raw)->find("Content-Length: 2147483647\r\n\r\n--AsCg5y\r\n"));
        }
    }
}

// A package that shrinks while it is sent: the send stalls at the peer, the file is cut to
// half, and the job ends without the closing line.
TEST_F(UpdateTest, PackageShrinkingDuringTheSend) {
    PeerOptions options;
    options.pauseAfterHead = true;
    options.receiveBuffer = 64 * 1024;
    const std::unique_ptr<FakePeer> peer = RawPeer(options);
    OpenWindow();
    const size_t size = 64u << 20;
    const std::string file = dir_.Sparse("fw.pck", static_cast<off_t>(size));
    Form1->ComboBox_IP->SetText(peer->Address());
    Form1->Edit_File->SetText(file);
    updater_->StartUpdate();
    // The socket buffers fill up (a few MiB) and the worker blocks in a send.
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return !shown_.empty(); }, 5000));
    testsupport::ProcessEventsFor(300);
    const int progress = std::atoi(shown_.back().c_str() + 18);
    ASSERT_LT(progress, 18) << "the send did not stall early enough";
    ASSERT_EQ(0, truncate(file.c_str(), static_cast<off_t>(size / 2)));
    peer->Resume();

    EXPECT_TRUE(testsupport::ProcessEventsUntil([&] { return updater_->Idle.load(); }, 10000));
    EXPECT_EQ("Http Sending Size unmatch!", Form1->StatusBar1->SimpleText());
    ASSERT_TRUE(testsupport::ProcessEventsUntil([&] { return Upload(*peer).has_value(); }, 2000));
    const std::string upload = *Upload(*peer);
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
        const std::unique_ptr<FakePeer> peer = RawPeer();
        // Through the proxy the camera's address is only named in the request.
        if (c.proxy) setenv("http_proxy", ("http://" + peer->Address()).c_str(), 1);
        OpenWindow();
        const std::string package = Pattern(c.size);
        const std::string address = c.proxy ? "192.168.0.30:8080" : peer->Address();

        EXPECT_EQ(kSuccess, RunUpdate(address, dir_.Write("fw.pck", package)));

        ASSERT_TRUE(
            testsupport::ProcessEventsUntil([&] { return Upload(*peer).has_value(); }, 2000));
        std::string upload = *Upload(*peer);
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
