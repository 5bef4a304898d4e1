// The manual pages and the bash completion against the programs' own --help: every option the
// programs take is documented and completed, and nothing is documented that they lack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ExitStatus.h"
#include "support/Child.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;
using Names = std::set<std::string>;

const std::string kSource = TW_SOURCE_DIR;
constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a program prints for args (ending in --help).
std::string Help(const std::vector<std::string>& args) {
    Child child(args);
    EXPECT_EQ(0, child.Wait(10000)) << child.Error();
    return child.Output();
}

// The option names a --help text lists: the names at the head of an option line ("  -j,--jobs
// INT ..."), not those named in descriptions.
Names HelpOptions(const std::string& help) {
    static const std::regex line(R"(^  (-[-a-zA-Z0-9,]*[a-zA-Z0-9]))");
    Names names;
    std::istringstream in(help);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_search(text, m, line)) continue;
        std::istringstream list(m[1].str());
        for (std::string name; std::getline(list, name, ',');) names.insert(name);
    }
    return names;
}

// The options a manual page's source names in bold (*--name*, *-j*).
Names PageOptions(const std::string& page) {
    static const std::regex bold(R"(\*(--?[a-zA-Z][-a-zA-Z0-9]*))");
    Names names;
    for (std::sregex_iterator it(page.begin(), page.end(), bold), end; it != end; ++it) {
        names.insert((*it)[1].str());
    }
    return names;
}

// A section of a manual page's source, from "# TITLE" to the next section.
std::string PageSection(const std::string& page, const std::string& title) {
    const size_t start = page.find("\n# " + title + "\n");
    if (start == std::string::npos) return "";
    const size_t end = page.find("\n# ", start + 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Joined(const Names& names) {
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

// What the completion offers for the command line `line` (the word under the cursor is the
// text after its last space), as bash-completion runs it.
Names Complete(const std::string& line) {
    static const char* kProbe = R"(
source "$1" && source "$2" || exit 9
COMP_LINE=$3
COMP_POINT=${#COMP_LINE}
read -ra COMP_WORDS <<<"$COMP_LINE"
[[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_tarnwick_cli tarnwick-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";
    Child bash({"bash", "--norc", "--noprofile", "-c", kProbe, "probe", kBashCompletion,
                kSource + "/dist/bash-completion/tarnwick-cli", line});
    EXPECT_EQ(0, bash.Wait(10000)) << line << ": " << bash.Error();
    Names offered;
    std::istringstream in(bash.Output());
    for (std::string word; std::getline(in, word);) {
        if (!word.empty()) offered.insert(word);
    }
    return offered;
}

bool HaveBashCompletion() {
    return access(kBashCompletion, R_OK) == 0;
}

const std::vector<std::string> kCommands = {"discover", "info", "update", "reset", "report"};

TEST(CliDocs, PageAndCompletionNameEveryOptionOfEachCommand) {
    const std::string page = ReadText(kSource + "/docs/man/tarnwick-cli.1.scd");
    ASSERT_FALSE(page.empty());
    const Names documented = PageOptions(page);
    const bool completion = HaveBashCompletion();
    std::vector<std::string> commands = kCommands;
    commands.insert(commands.begin(), "");
    for (const std::string& command : commands) {
        SCOPED_TRACE("command: " + command);
        std::vector<std::string> args = {TW_CLI_PROGRAM};
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        const Names real = HelpOptions(Help(args));
        ASSERT_GT(real.size(), 1u);
        for (const std::string& option : real) EXPECT_EQ(1u, documented.count(option)) << option;
        if (completion) {
            EXPECT_EQ(Joined(real), Joined(Complete("tarnwick-cli " + command + " -")));
        }
    }
    if (!completion) GTEST_SKIP() << "completion unchecked: bash-completion is not installed";
}

TEST(CliDocs, PageNamesNoOptionTheProgramLacks) {
    Names real = HelpOptions(Help({TW_CLI_PROGRAM, "--help"}));
    for (const std::string& command : kCommands) {
        const Names more = HelpOptions(Help({TW_CLI_PROGRAM, command, "--help"}));
        real.insert(more.begin(), more.end());
    }
    const Names documented = PageOptions(ReadText(kSource + "/docs/man/tarnwick-cli.1.scd"));
    ASSERT_FALSE(documented.empty());
    for (const std::string& option : documented) EXPECT_EQ(1u, real.count(option)) << option;
}

TEST(CliDocs, PageListsEachExitStatus) {
    const std::string section =
        PageSection(ReadText(kSource + "/docs/man/tarnwick-cli.1.scd"), "EXIT STATUS");
    std::set<int> listed;
    static const std::regex status(R"(\n\*([0-9]+)\*\n)");
    for (std::sregex_iterator it(section.begin(), section.end(), status), end; it != end; ++it) {
        listed.insert(std::stoi((*it)[1].str()));
    }
    const std::set<int> real = {cli::kExitSuccess,    cli::kExitSomeFailed, cli::kExitUsage,
                                cli::kExitAllFailed,  cli::kExitNotWritten, cli::kExitPaused,
                                cli::kExitInterrupted};
    EXPECT_EQ(real, listed);
}

TEST(CliDocs, CompletionOffersAnOptionsValues) {
    if (!HaveBashCompletion()) GTEST_SKIP() << "bash-completion is not installed";
    const struct {
        const char* line;
        Names offered;
    } cases[] = {
        {"tarnwick-cli ", {"discover", "info", "update", "reset", "report"}},
        {"tarnwick-cli info --format ", {"text", "json", "csv"}},
        {"tarnwick-cli update --format=c", {"csv"}},
        {"tarnwick-cli update -j ", {}},
        {"tarnwick-cli update --verify-interval ", {}},
        {"tarnwick-cli update --max-failures ", {}},
        {"tarnwick-cli update --limit-rate ", {}},
        {"tarnwick-cli reset --yes=", {}},
        {"tarnwick-cli discover --info ", {}},
        {"tarnwick-cli update --auth ", {"auto", "digest", "basic"}},
        {"tarnwick-cli info --tls-new r", {"refuse"}},
        {"tarnwick-cli info --tls-fingerprint ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Joined(c.offered), Joined(Complete(c.line))) << c.line;
    }
    EXPECT_EQ(1u, Complete("tarnwick-cli discover --interface l").count("lo"));
    EXPECT_EQ(1u, Complete("tarnwick-cli info --hosts-file ").count("-"));
    EXPECT_EQ(0u, Complete("tarnwick-cli info --tls-ca ").count("-"));
}

TEST(CamDocs, PageNamesEveryOptionAndNoOther) {
    const std::string program = testsupport::SimCameraProgram();
    Names real = HelpOptions(Help({program, "--help"}));
    ASSERT_GT(real.size(), 20u);
    EXPECT_EQ(1u, real.count("--restart"));
    EXPECT_EQ(1u, real.count("--camera"));
    Names documented = PageOptions(ReadText(kSource + "/docs/man/tarnwick-cam.1.scd"));
    // The page also names -h, which the program takes but its --help leaves out.
    EXPECT_EQ(1u, documented.erase("-h"));
    EXPECT_EQ(Joined(real), Joined(documented));
}

}  // namespace
