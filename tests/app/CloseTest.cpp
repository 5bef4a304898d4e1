// Closing the window while a worker waits on the network: the worker is woken, so the program
// ends within 300 ms with exit code 0 through its normal end, not the quick exit that leaves a
// stuck worker behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "support/FakePeer.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

using testsupport::FakePeer;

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

// Names, for the death tests' children, the folder the parent made: a child ends by _exit, so
// a folder of its own would stay behind. The parent removes the folder once the children ended.
constexpr const char* kFolderVariable = "TW_CLOSE_TEST_DIR";

class CloseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        std::string folder;
        if (const char* parents = std::getenv(kFolderVariable)) {
            folder = parents;
        } else {
            dir_ = std::make_unique<testsupport::TempDir>("tarnwick-close");
            ASSERT_TRUE(dir_->Valid());
            folder = dir_->Path().string();
            setenv(kFolderVariable, folder.c_str(), 1);
        }
        // Sparse: larger than any socket buffer, nothing written to disk. One per process: the
        // read case shortens its own.
        package_ = folder + "/package-" + std::to_string(getpid()) + ".pck";
        const int fd = open(package_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << package_;
        EXPECT_EQ(0, ftruncate(fd, 256 << 20));
        close(fd);
    }
    void TearDown() override {
        if (dir_) unsetenv(kFolderVariable);
    }

    // Starts an update of the package to the address, as the Update button does.
    void Update(const std::string& address) {
        Form1->ComboBox_IP->SetText(address);
        Form1->Edit_File->SetText(package_);
        Form1->Button_UpdateClick(Form1);
    }

    std::unique_ptr<testsupport::TempDir> dir_;  // in the parent only
    std::string package_;
};

TEST_F(CloseTest, EveryWaitEndsPromptlyAtClose) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string ok = "code 0 ended in time\n";

    EXPECT_EXIT(
        {
            {
                FakePeer full(FakePeer::Silent::FullBacklog);
                if (!full.Full()) _exit(4);
                RunAndClose({"connect", [&] { Update(full.Address()); }}, 500);
            }
            _exit(3);
        },
        ::testing::ExitedWithCode(3), ok)
        << "connect";

    EXPECT_EXIT(
        {
            {
                FakePeer deaf(FakePeer::Silent::NeverAccept);
                RunAndClose({"send", [&] { Update(deaf.Address()); }}, 1500);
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
                                 Update(testsupport::Loopback(camera.HttpPort()));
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
                // A UDP port of the same number is free in practice.
                FakePeer nobody(FakePeer::Silent::NeverAccept);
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
