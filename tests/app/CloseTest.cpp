// Closing the window while a worker waits on the network: the worker is woken, so the program
// ends within 300 ms with exit code 0 through its normal end, not the quick exit that leaves a
// stuck worker behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;

// A loopback listener that never accepts. With a backlog already full, a further connect waits
// for its answer; otherwise connections complete and what is sent piles up unread.
class DeafListener {
  public:
    explicit DeafListener(bool fillBacklog) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = testsupport::LoopbackAddress(0);
        socklen_t length = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        listen(fd_, 0);
        if (!fillBacklog) return;
        for (int& c : fillers_) {
            c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        usleep(100000);  // the fillers' handshakes complete and take the queue
    }
    ~DeafListener() {
        for (int c : fillers_) {
            if (c >= 0) close(c);
        }
        close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    int fillers_[3] = {-1, -1, -1};
};

struct State {
    const char* Name;
    // Puts a worker of the open window into its wait; returns after arming it.
    std::function<void()> Arm;
};

// In a child process: open the window, arm the state, wait ms for the worker to sit in its
// wait, close the window, and print how long the end took. RunProgram's quick exit would end
// the child with 0 and print nothing. The caller then ends the child with exit code 3, once the
// test's own peers have stopped.
void RunAndClose(const State& state, int settleMs) {
    int argc = 1;
    char name[] = "tarnwick";
    char* argv[] = {name, nullptr};
    TApplication app(argc, argv);
    QElapsedTimer timer;
    const int code = RunProgram(app, [&] {
        Application->CreateForm(Form1);
        QTimer::singleShot(200, [&] {
            state.Arm();
            QTimer::singleShot(settleMs, [&] {
                timer.start();
                Form1->Close();
            });
        });
    });
    std::fprintf(stderr, "code %d ended in %s\n", code, timer.elapsed() < 300 ? "time" : "late");
    std::fflush(stderr);
}

class CloseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        package_ = fs::temp_directory_path() / ("tarnwick-close-" + std::to_string(getpid()));
        // Sparse: larger than any socket buffer, nothing written to disk.
        const int fd = open(package_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, ftruncate(fd, 256 << 20));
        close(fd);
    }
    void TearDown() override { fs::remove(package_); }

    // Starts an update of the package to the address, as the Update button does.
    void Update(const std::string& address) {
        Form1->ComboBox_IP->SetText(address);
        Form1->Edit_File->SetText(package_.string());
        Form1->Button_UpdateClick(Form1);
    }

    fs::path package_;
};

TEST_F(CloseTest, EveryWaitEndsPromptlyAtClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string ok = "code 0 ended in time\n";

    EXPECT_EXIT(
        {
            {
                DeafListener full(true);
                RunAndClose(
                    {"connect", [&] { Update("127.0.0.1:" + std::to_string(full.Port())); }}, 500);
            }
            _exit(3);
        },
        ::testing::ExitedWithCode(3), ok)
        << "connect";

    EXPECT_EXIT(
        {
            {
                DeafListener deaf(false);
                RunAndClose({"send", [&] { Update("127.0.0.1:" + std::to_string(deaf.Port())); }},
                            1500);
            }
            _exit(3);
        },
        ::testing::ExitedWithCode(3), ok)
        << "send to a camera that stopped reading";

    EXPECT_EXIT(
        {
            {
                simcam::Config config;
                config.HttpPort = 0;
                config.DiscoveryEnabled = false;
                config.UploadCloseAfterAnswer = true;
                config.Http = simcam::HttpMode::NoAnswer;
                simcam::SimCamera camera(config);
                camera.Start();
                // A small package: the upload ends and the first completion poll waits for its
                // answer.
                RunAndClose({"read",
                             [&] {
                                 truncate(package_.c_str(), 1000);
                                 Update("127.0.0.1:" + std::to_string(camera.HttpPort()));
                             }},
                            1000);
            }
            _exit(3);
        },
        ::testing::ExitedWithCode(3), ok)
        << "read";

    EXPECT_EXIT(
        {
            {
                DeafListener nobody(false);  // a UDP port of the same number is free in practice
                DiscoveryTarget.Host = "127.0.0.1";
                DiscoveryTarget.Port = nobody.Port();
                RunAndClose({"discovery", [] { Form1->Button_GetIPClick(Form1); }}, 500);
            }
            _exit(3);
        },
        ::testing::ExitedWithCode(3), ok)
        << "discovery wait";
}

}  // namespace
