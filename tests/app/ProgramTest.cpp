// Program start and end: the exception shown once, exit code 0 once the window was shown (1 when
// it could not be), and an exit that neither waits for a stuck worker nor lets one touch the
// closed window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "support/BodyThread.h"
#include "support/Child.h"
#include "support/TestSupport.h"
#include "support/Window.h"
#include "ui/Thread.h"

namespace {

using testsupport::BodyThread;

// Shutdown does nothing to a worker whose loop has not begun; close only once both have.
void CloseWhenWorkersRun() {
    testsupport::ProcessEventsUntil(testsupport::WorkersBegun, 5000);
    Form1->Close();
}

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        DiscoveryTarget = TDiscoveryTarget{"127.0.0.1", 9};
        TApplication::SetTestExceptionResponder(
            [this](const std::string& message) { shown_.push_back(message); });
    }
    void TearDown() override {
        TApplication::SetTestExceptionResponder(nullptr);
        TThread::OpenSynchronize();
    }
    int argc_ = 1;
    char arg0_[9] = "tarnwick";
    char* argv_[2] = {arg0_, nullptr};
    std::vector<std::string> shown_;
};

// The window never came up: whoever started the program learns it from the exit code.
TEST_F(ProgramTest, AnExceptionBeforeTheWindowShowsIsShownOnceAndTheExitCodeIsOne) {
    struct Case {
        std::function<void()> fail;
        std::string message;
    };
    const Case cases[] = {
        {[] { throw Exception("Cannot create the window"); }, "Cannot create the window"},
        {[] { throw std::runtime_error("not an Exception"); }, ""},
        {[] { throw 42; }, ""},
    };
    for (const Case& c : cases) {
        shown_.clear();
        TApplication app(argc_, argv_);
        EXPECT_EQ(RunProgram(app, c.fail, 1000), 1);
        EXPECT_EQ(shown_, std::vector<std::string>{c.message});
        TThread::OpenSynchronize();
    }
}

// Run in a child process: a wrong exit through the quick path would end the process with 0.
TEST_F(ProgramTest, TheWindowRunsUntilClosedThenIsDestroyed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TApplication app(argc_, argv_);
            bool shownWhileRunning = false;
            const int code = RunProgram(app, [&] {
                Application->CreateForm(Form1);
                QTimer::singleShot(50, [&] {
                    shownWhileRunning = static_cast<QWidget*>(Form1->NativeWidget())->isVisible();
                    CloseWhenWorkersRun();
                });
            });
            std::fprintf(stderr, "code %d shown %d destroyed %d messages %zu\n", code,
                         shownWhileRunning, Form1 == nullptr, shown_.size());
            std::fflush(stderr);
            _exit(3);  // no leak check: the test's own application object is still alive
        },
        ::testing::ExitedWithCode(3), "code 0 shown 1 destroyed 1 messages 0\n");
}

// A worker that reports through Synchronize while the window closes, as the update worker does
// during an upload, and goes on reporting for a while: it is released, none of its steps runs
// once the window may be gone, and the window is destroyed once it has ended.
TEST_F(ProgramTest, AWorkerInSynchronizeAtCloseIsReleasedAndNeverTouchesTheWindow) {
    TApplication app(argc_, argv_);
    std::atomic<bool> quit{false};
    std::atomic<int> steps{0};
    std::atomic<int> stepsWithoutWindow{0};
    auto report = [&](BodyThread& self) {
        self.Synchronize([&] {
            ++steps;
            if (Form1 == nullptr) {
                ++stepsWithoutWindow;
            } else {
                Form1->StatusBar1->SetSimpleText("FW Update process 1");
            }
        });
    };
    BodyThread* worker = nullptr;
    Application->Initialize();
    Application->CreateForm(Form1);
    {
        auto formClose = Form1->OnClose;
        Form1->OnClose = [&, formClose](TObject* sender, TCloseAction& action) {
            formClose(sender, action);
            quit = true;
        };
        worker = new BodyThread([&](BodyThread& self) {
            while (!quit) report(self);
            // The end of its job, after the close.
            for (int i = 0; i < 20; ++i) {
                report(self);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        QTimer::singleShot(50, [] { CloseWhenWorkersRun(); });
    }
    Application->Run();
    ASSERT_TRUE(EndProgram(app, 3000)) << "the worker was not released";
    EXPECT_EQ(Form1, nullptr);
    EXPECT_TRUE(worker->Finished());
    EXPECT_GT(steps.load(), 0);
    EXPECT_EQ(stepsWithoutWindow.load(), 0);
    delete worker;
}

TEST_F(ProgramTest, AWorkerStillRunningAtTheEndKeepsTheWindowAlive) {
    TApplication app(argc_, argv_);
    Application->Initialize();
    Application->CreateForm(Form1);
    TForm1* window = Form1;
    std::atomic<bool> release{false};
    std::atomic<bool> stepRan{false};
    std::atomic<bool> inSynchronize{false};
    CloseWhenWorkersRun();
    // Reports after the close, while nothing serves the event loop, then goes on with a long job.
    auto* worker = new BodyThread([&](BodyThread& self) {
        inSynchronize = true;
        self.Synchronize([&] { stepRan = true; });
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inSynchronize) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(EndProgram(app, 300));
    EXPECT_GE(timer.elapsed(), 290);
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_EQ(Form1, window) << "the window was destroyed under a running worker";
    testsupport::ProcessEventsFor(20);
    EXPECT_FALSE(stepRan);

    release = true;
    EXPECT_TRUE(EndProgram(app, 3000));
    EXPECT_EQ(Form1, nullptr);
    delete worker;
}

TEST_F(ProgramTest, AStuckWorkerEndsTheProcessWithExitCodeZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TApplication app(argc_, argv_);
            RunProgram(
                app,
                [] {
                    Application->CreateForm(Form1);
                    new BodyThread([](BodyThread&) {
                        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    });
                    QTimer::singleShot(0, [] { CloseWhenWorkersRun(); });
                },
                300);
            _exit(1);  // RunProgram returned
        },
        ::testing::ExitedWithCode(0), "");
}

// The real program where no window can be opened: a message, and exit code 1.
TEST(ProgramProcessTest, WithoutAUsableDisplayTheProgramSaysSoAndExitsWithOne) {
    const struct {
        const char* name;
        testsupport::Child::Options environment;
        const char* expected;  // the output, or a part of it
    } cases[] = {
        {"no display",
         {.Unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
         "No display to show the window on (DISPLAY is not set)\n"},
        // No X server behind display :77 (a local socket that does not exist).
        {"display :77",
         {.Environment = {"DISPLAY=:77"}, .Unset = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
         "tarnwick: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Child program({TW_TARNWICK_PROGRAM}, c.environment);
        ASSERT_TRUE(program.Started());
        EXPECT_EQ(program.Wait(30000), 1);
        const std::string output = program.Output() + program.Error();
        EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    }
}

TEST(DiscoveryTargetTest, ParsesHostAndPort) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    const Case cases[] = {
        {"127.0.0.1:62720", true, "127.0.0.1", 62720},
        {"127.0.0.1:9", true, "127.0.0.1", 9},
        {"127.0.0.1", true, "127.0.0.1", 62720},
        {"", false, "", 0},
        {":62720", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:0", false, "", 0},
        {"127.0.0.1:65536", false, "", 0},
        {"127.0.0.1:62x", false, "", 0},
        {"localhost:62720", false, "", 0},  // the worker sends to dotted addresses only
        {"127.0.0.1 junk:62720", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TDiscoveryTarget target{"untouched", 1};
        EXPECT_EQ(ParseDiscoveryTarget(c.text, target), c.ok);
        EXPECT_EQ(target.Host, c.ok ? c.host : "untouched");
        EXPECT_EQ(target.Port, c.ok ? c.port : 1);
    }
}

}  // namespace
