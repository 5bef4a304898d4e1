// The collection as a whole: its version, its documentation held to the code, its own unit tests
// and ansible-lint's production profile over it and its example playbooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ansible/AnsibleKit.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ansiblekit::RunToEnd;
using testsupport::TempDir;

const std::vector<std::string> kModules = {"camera_info", "camera_firmware", "camera_reset"};

TEST(AnsibleCollection, VersionFollowsTheProgramsAndEveryModuleIsDocumentedAsItRuns) {
    EXPECT_NE(std::string::npos, ansiblekit::ReadFile(ansiblekit::kCollection + "/galaxy.yml")
                                     .find("\nversion: " TW_VERSION "\n"));
    // The changelog has the release of this version.
    EXPECT_NE(std::string::npos,
              ansiblekit::ReadFile(ansiblekit::kCollection + "/changelogs/changelog.yaml")
                  .find("\n  " TW_VERSION ":\n"));
    if (!ansiblekit::SkipReason().empty()) GTEST_SKIP() << ansiblekit::SkipReason();
    TempDir dir("tw-ansible-doc");
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ("", ansiblekit::InstallCollection(dir));
    const auto env = ansiblekit::Environment(dir);
    std::string output;

    // Every Python file compiles, on the managed hosts' Python.
    std::vector<std::string> compile = {
        ansiblekit::kPython, "-c",
        "import sys\nfor f in sys.argv[1:]: compile(open(f).read(), f, 'exec')"};
    for (const auto& entry : fs::recursive_directory_iterator(ansiblekit::kCollection)) {
        if (entry.path().extension() == ".py") compile.push_back(entry.path().string());
    }
    ASSERT_GT(compile.size(), 3u + kModules.size());
    EXPECT_EQ(0, RunToEnd(compile, env, &output)) << output;

    // The page a user reads renders, options and all.
    ASSERT_EQ(0, RunToEnd({"ansible-doc", "-t", "module", "tarnwick.cameras.camera_firmware"}, env,
                          &output))
        << output;
    for (const char* text :
         {"expect_version", "skip_current", "maker_password", "would_update", "until_current",
          "pause_after_canary", "would_send", "EXAMPLES:", "RETURN VALUES:"}) {
        EXPECT_NE(std::string::npos, output.find(text)) << text << "\n" << output;
    }
    EXPECT_EQ(std::string::npos, output.find("WARNING")) << output;

    // Each module's declared options against its documentation (ansible-test's validate-modules
    // needs packages from the network; this holds what matters here).
    std::vector<std::string> check = {ansiblekit::kPython,
                                      std::string(TW_SOURCE_DIR) + "/tests/ansible/docs_check.py",
                                      ansiblekit::CollectionsPath(dir), "tarnwick.cameras"};
    check.insert(check.end(), kModules.begin(), kModules.end());
    EXPECT_EQ(0, RunToEnd(check, env, &output)) << output;
}

// The collection's own unit tests (tests/unit, pytest), run offline on the installed collection,
// so that the tarball is shown to carry them.
TEST(AnsibleCollection, UnitTestsPass) {
    if (!ansiblekit::SkipReason().empty()) GTEST_SKIP() << ansiblekit::SkipReason();
    if (RunToEnd({ansiblekit::kPython, "-c", "import pytest"}, {}) != 0)
        GTEST_SKIP() << "pytest is not installed for " << ansiblekit::kPython
                     << " (package python3-pytest)";
    TempDir dir("tw-ansible-unit");
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ("", ansiblekit::InstallCollection(dir));
    auto env = ansiblekit::Environment(dir);
    std::erase(env.Unset, "PYTHONPATH");
    env.Environment.push_back("PYTHONPATH=" + ansiblekit::CollectionsPath(dir));
    std::string output;
    // No cache folder, no bytecode and no sys.path entries of pytest's own in the collection,
    // its temporary files in the test's folder.
    EXPECT_EQ(0,
              RunToEnd({ansiblekit::kPython, "-m", "pytest", "-p", "no:cacheprovider",
                        "--import-mode=importlib", "--basetemp=" + dir.File("pytest"), "-q", "-rs",
                        ansiblekit::CollectionsPath(dir) +
                            "/ansible_collections/tarnwick/cameras/tests/unit"},
                       env, &output, 120000))
        << output;
    EXPECT_NE(std::string::npos, output.find(" passed")) << output;
}

// ansible-lint's production profile on the collection and its example playbooks, offline: a copy
// of ansible/ linted with the collection installed, everything of ansible-lint's own (its cache,
// Ansible's home) in the test's folder.
TEST(AnsibleCollection, LintCleanInTheProductionProfile) {
    if (!ansiblekit::SkipReason().empty()) GTEST_SKIP() << ansiblekit::SkipReason();
    if (testsupport::FindProgram("ansible-lint").empty())
        GTEST_SKIP() << "ansible-lint is not installed (package ansible-lint)";
    TempDir dir("tw-ansible-lint");
    ASSERT_TRUE(dir.Valid());
    ASSERT_EQ("", ansiblekit::InstallCollection(dir));
    const std::string copy = dir.File("cameras");
    fs::copy(ansiblekit::kCollection, copy, fs::copy_options::recursive);
    auto env = ansiblekit::Environment(dir);
    // ansible-lint resolves module names in its own process from the folder above this path.
    env.Environment.push_back("ANSIBLE_COLLECTIONS_PATH=" + ansiblekit::CollectionsPath(dir) +
                              "/ansible_collections");
    env.Environment.push_back("XDG_CACHE_HOME=" + dir.File("cache"));
    env.Environment.push_back("XDG_CONFIG_HOME=" + dir.File("config"));
    std::string output;
    EXPECT_EQ(0, RunToEnd({"sh", "-c", "cd \"$0\" && exec ansible-lint \"$@\"", copy, "--offline",
                           "--profile", "production", "--strict", "--nocolor"},
                          env, &output, 170000))
        << output;
    EXPECT_NE(std::string::npos, output.find("Passed with production profile")) << output;
}

}  // namespace
