// TThread: the thread body, Synchronize onto the UI thread, closing the UI, the bounded wait.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/BodyThread.h"
#include "support/TestSupport.h"
#include "ui/Thread.h"

namespace {

using testsupport::ProcessEventsUntil;

using testsupport::BodyThread;

// Whether Synchronize is open is state shared between threads and tests, so TearDown opens it
// again in case a test closed it, then waits for the workers. Without that, one test's close would
// carry over into the next.
class ThreadTest : public ::testing::Test {
  protected:
    void TearDown() override {
        TThread::OpenSynchronize();
        ASSERT_TRUE(TThread::WaitForAllFinished(5000)) << "a test left a thread running";
    }
};

TEST_F(ThreadTest, SynchronizeRunsTheStepOnTheUiThreadAndReturnsAfterIt) {
    const auto uiThread = std::this_thread::get_id();
    std::atomic<int> steps{0};
    // Not atomic: the step writes it on the UI thread, and it is read there too, after the worker
    // has finished.
    std::thread::id stepThread;
    std::atomic<bool> sawStepDone{false};
    BodyThread worker([&](BodyThread& self) {
        for (int i = 0; i < 3; ++i) {
            self.Synchronize([&] {
                stepThread = std::this_thread::get_id();
                ++steps;
            });
        }
        // Read on the worker right after the third call, so it is true just when the calls waited
        // for their steps to run.
        sawStepDone = steps.load() == 3;
    });
    // The steps run from the UI thread's event loop, so this wait has to process events; a plain
    // wait would leave the worker blocked.
    ASSERT_TRUE(ProcessEventsUntil([&] { return worker.Finished(); }, 5000));
    EXPECT_EQ(steps.load(), 3);
    EXPECT_EQ(stepThread, uiThread);
    EXPECT_TRUE(sawStepDone) << "Synchronize returned before its step had run";
}

TEST_F(ThreadTest, SynchronizeOnTheUiThreadRunsAtOnce) {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    BodyThread idle([&](BodyThread&) {
        started = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    bool ran = false;
    idle.Synchronize([&] { ran = true; });  // no event loop turn in between
    EXPECT_TRUE(ran);
    release = true;
    ASSERT_TRUE(TThread::WaitForAllFinished(5000));
}

TEST_F(ThreadTest, CloseSynchronizeReleasesABlockedWorkerWithoutRunningItsStep) {
    std::atomic<bool> inSynchronize{false};
    std::atomic<bool> returned{false};
    std::atomic<int> ran{0};
    BodyThread worker([&](BodyThread& self) {
        inSynchronize = true;
        self.Synchronize([&] { ++ran; });  // the UI thread does not serve it before the close
        returned = true;
        self.Synchronize([&] { ++ran; });  // a later call returns at once
    });
    while (!inSynchronize) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // inSynchronize is set just before the call, so this gives the worker time to get into it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned) << "Synchronize returned before its step ran";

    TThread::CloseSynchronize();
    ASSERT_TRUE(TThread::WaitForAllFinished(2000)) << "worker still blocked after the close";
    EXPECT_TRUE(returned);
    // The queued invocation arrives now, but its step must not run any more.
    testsupport::ProcessEventsFor(50);
    EXPECT_EQ(ran.load(), 0);
    bool uiRan = false;
    worker.Synchronize([&] { uiRan = true; });
    EXPECT_FALSE(uiRan) << "closed Synchronize ran its step on the UI thread";

    // Reopened, steps run again.
    TThread::OpenSynchronize();
    BodyThread again([&](BodyThread& self) { self.Synchronize([&] { ++ran; }); });
    ASSERT_TRUE(ProcessEventsUntil([&] { return again.Finished(); }, 5000));
    // Counts the step of the reopened call alone; the two dropped steps are not made up for.
    EXPECT_EQ(ran.load(), 1);
}

TEST_F(ThreadTest, AnExceptionInTheStepIsRaisedInTheWorker) {
    std::atomic<bool> caught{false};
    BodyThread worker([&](BodyThread& self) {
        try {
            // Thrown on the UI thread, yet it must come out of the worker's call with its type
            // kept, or the catch below would miss it.
            self.Synchronize([] { throw std::runtime_error("step failed"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    ASSERT_TRUE(ProcessEventsUntil([&] { return worker.Finished(); }, 5000));
    EXPECT_TRUE(caught);
}

TEST_F(ThreadTest, WaitForAllFinishedIsBoundedAndIgnoresSuspendedThreads) {
    std::atomic<bool> release{false};
    std::atomic<bool> suspendedRan{false};
    // The last argument creates the thread suspended: its body does not run until Start is called
    // below.
    BodyThread suspended([&](BodyThread&) { suspendedRan = true; }, true);
    BodyThread busy([&](BodyThread&) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(TThread::WaitForAllFinished(150));
    // The lower limit is 10 ms under the timeout to allow for timer rounding; the upper one leaves
    // room for a slow machine.
    EXPECT_GE(timer.elapsed(), 140);
    EXPECT_LT(timer.elapsed(), 1500);
    EXPECT_FALSE(busy.Finished());

    release = true;
    // True although suspended has not run, since a thread that was not started does not count.
    // Once started, it is waited for.
    EXPECT_TRUE(TThread::WaitForAllFinished(5000));
    EXPECT_TRUE(busy.Finished());
    EXPECT_FALSE(suspended.Finished());
    EXPECT_FALSE(suspendedRan);

    suspended.Start();
    EXPECT_TRUE(TThread::WaitForAllFinished(5000));
    EXPECT_TRUE(suspendedRan);
}

}  // namespace
