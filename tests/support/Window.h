#pragma once
// The program's main window in a test, opened as the program's start opens it and ended as the
// program ends (app/Main.cpp RunProgram and EndProgram), without running the message loop.
#include <gtest/gtest.h>

#include <memory>

#include "app/Main.h"

namespace testsupport {

// True once both workers of the window have begun their loops or been told to quit: a Shutdown
// before a loop has begun would not stop it.
bool WorkersBegun();

class ProgramWindow {
  public:
    ProgramWindow() = default;
    // Closes a window still open (without checking how it ended).
    ~ProgramWindow();
    ProgramWindow(const ProgramWindow&) = delete;
    ProgramWindow& operator=(const ProgramWindow&) = delete;

    // The application object, Initialize and CreateForm(Form1). The discovery target and the
    // settings are taken as they are now.
    void Open();
    // Closes the window as its user does (its OnClose tells both workers to stop), then ends as
    // the program does: EndProgram closes Synchronize, waits up to waitMs for every worker and
    // destroys the window. False when a worker has not ended: then nothing is destroyed under
    // it, as in the program. Synchronize is opened again for the next window of the process.
    bool Close(unsigned waitMs = 3000);
    bool IsOpen() const { return app_ != nullptr; }
    TApplication& App() { return *app_; }

  private:
    int argc_ = 1;
    char arg0_[9] = "tarnwick";
    char* argv_[2] = {arg0_, nullptr};
    std::unique_ptr<TApplication> app_;
};

// A test fixture with the program's window. The discovery target starts on a closed loopback
// port (never the broadcast address); aim it elsewhere before OpenWindow.
class WindowFixture : public ::testing::Test {
  protected:
    WindowFixture();
    // Closes the window if a test left it open.
    void TearDown() override { CloseWindow(); }

    void OpenWindow();
    // Waits (up to 5 s) for both workers to begin, then closes as the program does; asserts
    // that every worker ended within waitMs and the window is gone.
    void CloseWindow(unsigned waitMs = 3000);
    TApplication& App() { return window_.App(); }

  private:
    ProgramWindow window_;
};

}  // namespace testsupport
