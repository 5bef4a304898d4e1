// The manual pages and the bash completion against the programs' own --help: every option the
// programs take is documented and completed, and nothing is documented that they lack.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/ExitStatus.h"
#include "support/Child.h"
#include "support/TempDir.h"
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

// The windows' pages name tarnwick-cli's options in their text: their own are those of OPTIONS.
TEST(WindowDocs, OptionsSectionNamesTheOptionsOfHelp) {
    const struct {
        const char* Program;
        const char* Page;
    } windows[] = {{TW_TARNWICK_PROGRAM, "tarnwick"}, {TW_SITE_PROGRAM, "tarnwick-site"}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.Page);
        const Names real = HelpOptions(Help({w.Program, "--help"}));
        EXPECT_EQ(1u, real.count("--version"));
        const std::string page = ReadText(kSource + "/docs/man/" + w.Page + ".1.scd");
        EXPECT_EQ(Joined(real), Joined(PageOptions(PageSection(page, "OPTIONS"))));
        EXPECT_EQ(Joined(real), Joined(PageOptions(PageSection(page, "SYNOPSIS"))));
    }
}

// The test certificate recipe of tarnwick-cam's page, run as the page writes it: the camera
// serves HTTPS with the result, and tarnwick-cli reaches it trusting the certificate as its CA
// and by its pinned fingerprint (the recipe's second command's output after "=").
TEST(CamDocs, TestCertificateRecipeServesHttpsToTheCli) {
    if (testsupport::FindProgram("openssl").empty()) {
        GTEST_SKIP() << "openssl is not installed (package openssl)";
    }
    // The page's commands that start with "openssl", continuation lines ("\\" in the source)
    // joined.
    const std::string page = ReadText(kSource + "/docs/man/tarnwick-cam.1.scd");
    std::vector<std::string> recipe;
    std::istringstream lines(page);
    bool continued = false;
    for (std::string line; std::getline(lines, line);) {
        if (!continued && line.rfind("openssl ", 0) != 0) continue;
        if (continued) {
            recipe.back() += " " + line.substr(line.find_first_not_of(' '));
        } else {
            recipe.push_back(line);
        }
        continued = recipe.back().size() >= 2 &&
                    recipe.back().compare(recipe.back().size() - 2, 2, "\\\\") == 0;
        if (continued) recipe.back().resize(recipe.back().size() - 2);
    }
    ASSERT_EQ(2u, recipe.size()) << page;
    EXPECT_NE(std::string::npos, recipe[0].find("-addext subjectAltName=IP:127.0.0.1"))
        << recipe[0];

    testsupport::TempDir dir("tw-cert-recipe");
    ASSERT_TRUE(dir.Valid());
    const std::string in = "cd '" + dir.Path().string() + "' && ";
    Child make({"sh", "-c", in + recipe[0]});
    ASSERT_EQ(0, make.Wait(30000)) << recipe[0] << "\n" << make.Error();
    Child print({"sh", "-c", in + recipe[1]});
    ASSERT_EQ(0, print.Wait(10000)) << recipe[1] << "\n" << print.Error();
    const std::string printed = print.Output();
    ASSERT_NE(std::string::npos, printed.find('=')) << printed;
    std::string fingerprint = printed.substr(printed.find('=') + 1);
    while (!fingerprint.empty() && fingerprint.back() == '\n') fingerprint.pop_back();

    // As the page starts it, on a free port.
    Child::Options quiet;
    quiet.Unset = {"TARNWICK_*", "http_proxy", "HTTP_PROXY"};
    Child camera({testsupport::SimCameraProgram(), "--tls", dir.File("cam-cert.pem"),
                  dir.File("cam-key.pem"), "--bind", "127.0.0.1", "--http-port", "0",
                  "--no-discovery", "--quiet"},
                 quiet);
    const std::string listening = camera.ReadLine(10000);
    const size_t at = listening.find("http=");
    ASSERT_NE(std::string::npos, at) << listening << camera.Error();
    const std::string url =
        "https://127.0.0.1:" + std::to_string(std::atoi(listening.c_str() + at + 5));

    Child::Options cli = quiet;
    cli.Environment = {"TARNWICK_DEFAULT_PASSWORD=", "XDG_STATE_HOME=" + dir.File("state"),
                       "XDG_CONFIG_HOME=" + dir.File("config")};
    for (const std::vector<std::string>& trust :
         {std::vector<std::string>{"--tls-ca", dir.File("cam-cert.pem")},
          std::vector<std::string>{"--tls-fingerprint", fingerprint}}) {
        SCOPED_TRACE(trust[0]);
        std::vector<std::string> args = {TW_CLI_PROGRAM, "info", "--format", "csv"};
        args.insert(args.end(), trust.begin(), trust.end());
        args.push_back(url);
        Child info(args, cli);
        EXPECT_EQ(0, info.Wait(30000)) << info.Output() << info.Error();
        EXPECT_NE(std::string::npos, info.Output().find(",success,")) << info.Output();
    }
}

}  // namespace
