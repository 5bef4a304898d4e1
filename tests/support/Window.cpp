#include "support/Window.h"

#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "support/TestSupport.h"
#include "ui/Thread.h"

namespace testsupport {

bool WorkersBegun() {
    auto begun = [](auto* w) { return w->QuitRequested.load() || w->State.load() != wsStopped; };
    return Form1 == nullptr || (begun(Form1->Finder) && begun(Form1->Updater));
}

ProgramWindow::~ProgramWindow() {
    if (IsOpen()) Close();
}

void ProgramWindow::Open() {
    app_ = std::make_unique<TApplication>(argc_, argv_);
    app_->Initialize();
    app_->CreateForm(Form1);
}

bool ProgramWindow::Close(unsigned waitMs) {
    if (!IsOpen()) return true;
    if (Form1 != nullptr) Form1->Close();
    const bool ended = EndProgram(*app_, waitMs);
    if (ended) {
        app_.reset();
    } else {
        // A worker may still use the window: keep it, as the program's quick exit does.
        (void)app_.release();
    }
    TThread::OpenSynchronize();
    return ended;
}

WindowFixture::WindowFixture() {
    DiscoveryTarget = TDiscoveryTarget{"127.0.0.1", 9};
}

void WindowFixture::OpenWindow() {
    window_.Open();
    ASSERT_NE(Form1, nullptr);
}

void WindowFixture::CloseWindow(unsigned waitMs) {
    if (!window_.IsOpen()) return;
    EXPECT_TRUE(ProcessEventsUntil(WorkersBegun, 5000)) << "a worker never began its loop";
    ASSERT_TRUE(window_.Close(waitMs)) << "a worker did not end at close";
    EXPECT_EQ(Form1, nullptr);
}

}  // namespace testsupport
