// The program on a real X server (Xvfb) that goes away while the window is open: it ends with
// exit code 0, as every other end of the program does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/Child.h"
#include "support/XServer.h"

namespace {

using testsupport::Child;

TEST(DisplayLoss, LosingTheXServerEndsWithExitCodeZero) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb (package xvfb) is not installed";
    testsupport::XServer server("640x480x24");
    ASSERT_FALSE(server.Number().empty()) << server.Error();
    const std::string display = ":" + server.Number();

    Child::Options env;
    env.Environment = {"DISPLAY=" + display};
    env.Unset = {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "TARNWICK_DISCOVERY_TARGET"};
    Child program({TW_TARNWICK_PROGRAM}, env);
    ASSERT_TRUE(program.Started());
    // Still running with its window after a second: it did not fail to start.
    EXPECT_EQ(-1, program.Wait(1000)) << program.Error();

    server.Stop();
    EXPECT_EQ(0, program.Wait(10000)) << program.Error();
    EXPECT_NE(std::string::npos, program.Error().find("X11 connection broke")) << program.Error();
}

}  // namespace
