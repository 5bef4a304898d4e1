// main() for tests that need widgets: an offscreen QApplication around the GoogleTest run.
// Qt keeps its own state (the file dialog's history) under the user's configuration folder: a
// private one for the run, removed at its end, keeps the real home as it was. Death tests run
// this program again as a child that ends by _exit: the child uses its parent's folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/RuntimeDir.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // As the windows do: no warning about a missing runtime directory, also when the cases are
    // listed at build time outside make.
    platform::NameRuntimeDirectory();
    const char* inherited = std::getenv("TW_GUI_TEST_CONFIG");
    const bool owner = inherited == nullptr;
    std::string config =
        owner ? (std::filesystem::temp_directory_path() / "tw-gui-config-XXXXXX").string()
              : inherited;
    if (owner && mkdtemp(config.data()) == nullptr) {
        std::perror("tw-gui-config");
        return 1;
    }
    setenv("TW_GUI_TEST_CONFIG", config.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    int status = 0;
    {
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        status = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    if (owner) std::filesystem::remove_all(config, ignored);
    return status;
}
