// Each program as a user starts it: --help and --version answered without a display and without
// opening a window, and the windows starting without a warning where the session names no runtime
// directory.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;

struct Program {
    std::string Path;
    std::string Name;
};

std::vector<Program> Programs() {
    return {{TW_TARNWICK_PROGRAM, "tarnwick"},
            {TW_SITE_PROGRAM, "tarnwick-site"},
            {TW_CLI_PROGRAM, "tarnwick-cli"},
            {testsupport::SimCameraProgram(), "tarnwick-cam"}};
}

// Without a display, and with one (offscreen) where a window would open and keep the program
// running: both end at once.
TEST(Start, HelpAndVersionNeedNoDisplayAndOpenNoWindow) {
    Child::Options noDisplay;
    noDisplay.Unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    Child::Options offscreen;
    offscreen.Environment = {"QT_QPA_PLATFORM=offscreen"};
    for (const Program& program : Programs()) {
        for (const Child::Options* env : {&noDisplay, &offscreen}) {
            SCOPED_TRACE(program.Name + (env == &noDisplay ? ", no display" : ", offscreen"));
            Child version({program.Path, "--version"}, *env);
            EXPECT_EQ(0, version.Wait(10000)) << version.Error();
            EXPECT_EQ(program.Name + " " + TW_VERSION + "\n", version.Output());
            EXPECT_EQ("", version.Error());

            Child help({program.Path, "--help"}, *env);
            EXPECT_EQ(0, help.Wait(10000)) << help.Error();
            EXPECT_NE(std::string::npos, help.Output().find("sage: " + program.Name))
                << help.Output();
            EXPECT_NE(std::string::npos, help.Output().find("--version")) << help.Output();
            EXPECT_EQ("", help.Error());
        }
    }
}

// What the window wrote on standard error, less the offscreen platform's own note on a window
// with a fixed minimum size, which a real display never gives.
std::string WithoutOffscreenNotes(const std::string& text) {
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line != "This plugin does not support propagateSizeHints()") kept += line + "\n";
    }
    return kept;
}

// Without XDG_RUNTIME_DIR Qt would warn at start; the windows name its own default first (under
// TMPDIR, here a folder of the test's) and start without a word on standard error.
TEST(Start, TheWindowsStartWithoutAWarning) {
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(nullptr, user);
    for (const Program& program : {Programs()[0], Programs()[1]}) {
        SCOPED_TRACE(program.Name);
        testsupport::TempDir dir("tw-start");
        ASSERT_TRUE(dir.Valid());
        Child::Options env;
        env.Environment = {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + dir.Path().string(),
                           "XDG_CONFIG_HOME=" + dir.File("config"),
                           "XDG_STATE_HOME=" + dir.File("state")};
        env.Unset = {"XDG_RUNTIME_DIR", "DISPLAY",    "WAYLAND_DISPLAY", "TARNWICK_*",
                     "http_proxy",      "HTTP_PROXY", "QT_LOGGING_RULES"};
        Child window({program.Path}, env);
        ASSERT_TRUE(window.Started());
        // The runtime directory is named just before the application object is made; the window
        // is up a moment later. A slow machine may end the wait before the window is up: then
        // the test sees less, never a warning that is not there.
        const std::string runtime = dir.File(std::string("runtime-") + user->pw_name);
        for (int i = 0; i < 100 && !std::filesystem::is_directory(runtime); ++i) {
            if (window.Wait(100) != -1) break;
        }
        EXPECT_TRUE(std::filesystem::is_directory(runtime));
        EXPECT_EQ(-1, window.Wait(1500)) << "ended early: " << window.Error();
        window.Signal(SIGTERM);
        window.Wait(10000);
        EXPECT_EQ("", WithoutOffscreenNotes(window.Error()));
    }
}

}  // namespace
