// The program on a real X server (Xvfb) that goes away while the window is open: it ends with
// exit code 0, as every other end of the program does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/Child.h"

namespace {

using testsupport::Child;

// The X server ends by SIGTERM, which makes it close every connection at once (the display is
// gone for its clients) and remove what it made itself, also when the test ends before it learnt
// the display number. Only a server that does not end so is killed; a socket and lock of its
// display, should an X server without -nolisten unix have made them, go with it. The display
// number was free before the server took it.
class KilledServer {
  public:
    explicit KilledServer(Child& server) : server_(server) {}
    ~KilledServer() { Kill(); }
    void SetNumber(const std::string& number) {
        if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
            number_ = number;
    }
    void Kill() {
        server_.Signal(SIGTERM);
        if (server_.Wait(10000) != -1) return;
        server_.Signal(SIGKILL);
        server_.Wait(10000);
        if (number_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove("/tmp/.X11-unix/X" + number_, ignored);
        std::filesystem::remove("/tmp/.X" + number_ + "-lock", ignored);
    }

  private:
    Child& server_;
    std::string number_;
};

TEST(DisplayLoss, LosingTheXServerEndsWithExitCodeZero) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb (package xvfb) is not installed";
    // -displayfd: Xvfb picks a free display number and writes it on standard output. It listens
    // on the abstract socket alone (no file in /tmp/.X11-unix, no lock file), where clients look
    // first: nothing is left in /tmp however it ends.
    Child server({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix",
                  "-nolock", "-screen", "0", "640x480x24"});
    KilledServer killed(server);
    ASSERT_TRUE(server.WaitForOutput("\n", 10000)) << server.Error();
    const std::string number = server.Output().substr(0, server.Output().find('\n'));
    killed.SetNumber(number);
    const std::string display = ":" + number;

    Child::Options env;
    env.Environment = {"DISPLAY=" + display};
    env.Unset = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "TARNWICK_DISCOVERY_TARGET"};
    Child program({TW_TARNWICK_PROGRAM}, env);
    ASSERT_TRUE(program.Started());
    // Still running with its window after a second: it did not fail to start.
    EXPECT_EQ(-1, program.Wait(1000)) << program.Error();

    killed.Kill();
    EXPECT_EQ(0, program.Wait(10000)) << program.Error();
    EXPECT_NE(std::string::npos, program.Error().find("X11 connection broke")) << program.Error();
}

}  // namespace
