// The settings: environment over file, the file's format, and how a bad or exposed file is met.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Settings.h"
#include "support/TempDir.h"

namespace {

using platform::ReadSettings;
using platform::Settings;

// Runs ReadSettings against a real tarnwick.conf in a temporary directory that XDG_CONFIG_HOME
// points to, and then ParseSettingsText on texts alone. A fixture test writes the file, sets
// variables where needed and calls Read(), which leaves the captured stderr in warnings for the
// checks after it. The environment is shared by the whole process, so the variables are cleared
// both before and after each fixture test.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        root_ = dir_.Path().string();
        ASSERT_EQ(mkdir((root_ + "/tarnwick").c_str(), 0700), 0);
        path_ = root_ + "/tarnwick/tarnwick.conf";
        setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
        // A variable left over in the shell that starts the tests would override the file.
        for (const char* name : Variables) unsetenv(name);
    }
    void TearDown() override {
        for (const char* name : Variables) unsetenv(name);
        unsetenv("XDG_CONFIG_HOME");
    }
    void WriteFile(const std::string& text, mode_t mode = 0600) {
        // The temporary stream is closed at the end of this statement, so the text is written out
        // before the mode changes.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
        // Set explicitly, because the umask affects the mode of a new file and truncating an
        // existing one keeps its old mode.
        ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    }
    // Reads the settings; the warnings on stderr go to `warnings`.
    Settings Read() {
        testing::internal::CaptureStderr();
        Settings s = ReadSettings();
        warnings = testing::internal::GetCapturedStderr();
        return s;
    }
    static int Lines(const std::string& text) {
        int n = 0;
        // Counts line ends, so a warning without a final newline would count as 0.
        for (char c : text) n += c == '\n';
        return n;
    }
    // Never prints a value: these are secrets.
    static void ExpectSettings(const Settings& s, const char* defaultPassword,
                               const char* makerUser, const char* makerPassword) {
        // EXPECT_EQ would print both operands on failure; a bare comparison prints only true or
        // false.
        EXPECT_TRUE(s.DefaultPassword == defaultPassword) << "DefaultPassword differs";
        EXPECT_TRUE(s.MakerUser == makerUser) << "MakerUser differs";
        EXPECT_TRUE(s.MakerPassword == makerPassword) << "MakerPassword differs";
    }

    // SetUp and TearDown both walk this list, so a variable that ReadSettings newly reads belongs
    // here too.
    static constexpr const char* Variables[] = {"TARNWICK_DEFAULT_PASSWORD", "TARNWICK_MAKER_USER",
                                                "TARNWICK_MAKER_PASSWORD"};
    testsupport::TempDir dir_{"tw-settings"};
    std::string root_;
    std::string path_;
    std::string warnings;
};

TEST_F(SettingsTest, MissingFileAndNoVariablesGiveEmptySettingsSilently) {
    ExpectSettings(Read(), "", "", "");
    EXPECT_EQ(warnings, "");
}

TEST_F(SettingsTest, FileFormat) {
    // Keys before any section count, those under [Other] do not, and [ tarnwick ] is matched
    // despite its blanks. Quotes keep the outer blanks, and ';' or '#' inside a value starts no
    // comment. The last DefaultPassword wins, split at its first '=', which gives "a=b".
    WriteFile(
        "\xEF\xBB\xBF; written by hand\r\n"
        "# maker account\n"
        "  makeruser = topuser  \n"
        "[Other]\n"
        "MakerPassword=not-this-one\n"
        "[ tarnwick ]\r\n"
        "MakerPassword=\" pass;word#1 \"\n"
        "UnknownKey=whatever\n"
        "\n"
        "DefaultPassword=first\n"
        "DefaultPassword=a=b\n");
    ExpectSettings(Read(), "a=b", "topuser", " pass;word#1 ");
    EXPECT_EQ(warnings, "");
}

TEST_F(SettingsTest, EnvironmentOverridesTheFileEvenWhenEmpty) {
    WriteFile("DefaultPassword=filedefault\nMakerUser=fileuser\nMakerPassword=filepass\n");
    setenv("TARNWICK_MAKER_USER", "envuser", 1);
    // Set but empty is not the same as unset: it blanks the file's password, while MakerPassword,
    // whose variable is unset, still comes from the file.
    setenv("TARNWICK_DEFAULT_PASSWORD", "", 1);
    ExpectSettings(Read(), "", "envuser", "filepass");
    EXPECT_EQ(warnings, "");
}

TEST_F(SettingsTest, AFileReadableByOthersHasItsPasswordsIgnoredWithOneWarning) {
    for (mode_t mode : {0640, 0604, 0644}) {
        // The trace shows the mode in decimal: 0640 appears as 416.
        SCOPED_TRACE(mode);
        WriteFile("DefaultPassword=SecretDefault\nMakerUser=fileuser\nMakerPassword=SecretMaker\n",
                  mode);
        // Only the passwords are dropped; the user name from the same file still counts.
        ExpectSettings(Read(), "", "fileuser", "");
        EXPECT_EQ(Lines(warnings), 1);
        EXPECT_NE(warnings.find(path_), std::string::npos) << "the warning names the file";
        EXPECT_NE(warnings.find("chmod 600"), std::string::npos);
        // Both passwords contain "Secret", so one search covers them.
        EXPECT_EQ(warnings.find("Secret"), std::string::npos) << "the warning shows a password";
    }
    // Without a password in it, an open file is fine.
    WriteFile("MakerUser=fileuser\nMakerPassword=\n", 0644);
    ExpectSettings(Read(), "", "fileuser", "");
    EXPECT_EQ(warnings, "");
    // Writable by group but readable by the owner only: not exposed.
    WriteFile("MakerPassword=SecretMaker\n", 0620);
    ExpectSettings(Read(), "", "", "SecretMaker");
    EXPECT_EQ(warnings, "");
}

TEST_F(SettingsTest, AMalformedOrUnreadableFileGivesOneWarningAndNothingFromTheFile) {
    setenv("TARNWICK_MAKER_USER", "envuser", 1);
    using namespace std::string_literals;
    // In order: a line without '=', an unclosed section, an empty key and a zero byte, which the s
    // suffix keeps in the text. Where a valid password comes before the bad line, it must be
    // dropped as well.
    const std::string texts[] = {"MakerPassword=SecretMaker\nthis line is SecretText\n"s,
                                 "MakerPassword=SecretMaker\n[Tarnwick\n"s, "=SecretText\n"s,
                                 "MakerPassword=Secret\0Maker\n"s};
    for (const std::string& text : texts) {
        WriteFile(text);
        // The variable still applies when the file is rejected.
        ExpectSettings(Read(), "", "envuser", "");
        EXPECT_EQ(Lines(warnings), 1);
        EXPECT_NE(warnings.find("line "), std::string::npos);
        EXPECT_EQ(warnings.find("Secret"), std::string::npos) << "the warning shows file content";
    }
    // Not a regular file.
    unlink(path_.c_str());
    ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
    ExpectSettings(Read(), "", "envuser", "");
    EXPECT_EQ(Lines(warnings), 1);
    rmdir(path_.c_str());
}

TEST_F(SettingsTest, WithoutXdgConfigHomeTheFileIsUnderHome) {
    WriteFile("MakerUser=homeuser\n");
    unsetenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // Copied, because the pointer from getenv may no longer be valid after setenv.
    const std::string savedHome = home != nullptr ? home : "";
    // A directory cannot be moved into itself, so it steps aside under another name, root_ is made
    // anew, and the old one becomes its .config. The file ends up at
    // root_/.config/tarnwick/tarnwick.conf.
    ASSERT_EQ(rename(root_.c_str(), (root_ + "-home").c_str()), 0);
    ASSERT_EQ(mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(rename((root_ + "-home").c_str(), (root_ + "/.config").c_str()), 0);
    setenv("HOME", root_.c_str(), 1);
    const Settings s = Read();
    setenv("HOME", savedHome.c_str(), 1);
    ExpectSettings(s, "", "homeuser", "");
}

// The text alone, without a file or the environment. Values are compared, never printed.
TEST(SettingsTextTest, ParsesWithoutAFile) {
    using namespace std::string_literals;
    using Value = std::optional<std::string>;
    const struct {
        const char* name;
        std::string text;
        // 0 when the text is read in full, otherwise the number of the first bad line, counted
        // from 1.
        int badLine;
        // An empty optional means the key was not there, "" that it was there without a value.
        // ReadSettings needs no such difference in its result, but the parser reports it.
        Value defaultPassword, makerUser, makerPassword;
    } cases[] = {
        {"empty", "", 0, {}, {}, {}},
        {"keys at the top", "MakerUser=u\nMakerPassword=p", 0, {}, "u", "p"},
        {"empty value is set", "DefaultPassword=\n", 0, "", {}, {}},
        {"other section", "[x]\nMakerUser=u\n[Tarnwick]\nMakerPassword=p\n", 0, {}, {}, "p"},
        {"quotes kept inside", "MakerUser=\"\"\"\n", 0, {}, "\"", {}},
        {"lone quote", "MakerUser=\"\n", 0, {}, "\"", {}},
        {"bad second line", "MakerUser=u\nnonsense\n", 2, {}, "u", {}},
        {"lone bracket", "[\n", 1, {}, {}, {}},
        {"zero byte", "MakerUser=u\0v\n"s, 1, {}, {}, {}},
        {"only a byte order mark", "\xEF\xBB\xBF", 0, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SettingsFile out;
        // The parser must clear what it is given: in the "empty" row a leftover "stale" would fail
        // the comparison with an unset MakerUser.
        out.MakerUser = "stale";
        EXPECT_EQ(platform::ParseSettingsText(c.text, out), c.badLine);
        // After a bad line the contents of out are not checked, so the values listed in such rows
        // have no effect.
        if (c.badLine != 0) continue;
        EXPECT_TRUE(out.DefaultPassword == c.defaultPassword) << "DefaultPassword differs";
        EXPECT_TRUE(out.MakerUser == c.makerUser) << "MakerUser differs";
        EXPECT_TRUE(out.MakerPassword == c.makerPassword) << "MakerPassword differs";
    }
}

}  // namespace
