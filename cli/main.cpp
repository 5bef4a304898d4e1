// tarnwick-cli: finds, reads, updates and resets many cameras at once, on the same camera
// protocol as the window. Passwords come from the environment, the settings file or standard
// input, never from the command line.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "camera/Address.h"
#include "cli/Report.h"
#include "platform/Settings.h"
#include "workers/Discovery.h"
#include "workers/Fleet.h"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace {

using cli::Format;

std::atomic<int> interrupts{0};
// Requested by the first Ctrl-C: no new camera starts, and every wait of the work in flight
// ends at once.
StopSource interruption;

// The first Ctrl-C asks for an orderly stop; the second ends the process at once.
void OnInterrupt(int) {
    if (interrupts.fetch_add(1) >= 1) _exit(cli::kExitInterrupted);
    interruption.RequestStop();
}

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

struct UsageError {
    std::string Text;
};

// One line from standard input, without its line end; echo off while a terminal types it.
std::string ReadSecretLine() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// One host a line; '#' starts a comment line, blank lines are skipped.
std::vector<std::string> ReadHostsFile(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) throw UsageError{"cannot read the hosts file " + path};
        in = &file;
    }
    const std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    return fleet::ParseHostsText(text);
}

struct Common {
    std::vector<std::string> Hosts;
    std::string HostsFile;
    bool Discover = false;
    int Jobs = 4;
    std::string User = "admin";
    bool PasswordStdin = false;
    Format Output = Format::Text;
};

struct DiscoverOptions {
    double TimeoutSeconds = 10;
    std::vector<std::string> Interfaces;
    bool Info = false;
};

// Finds the cameras: out of every fit interface (or the named ones), or to the destination of
// TARNWICK_DISCOVERY_TARGET when it is set. Each camera once, in the order of the replies.
std::vector<fleet::Target> Discover(const DiscoverOptions& options) {
    std::vector<discovery::Outlet> outlets;
    std::vector<std::string> missing;
    const char* override = std::getenv("TARNWICK_DISCOVERY_TARGET");
    std::string targetHost;
    uint16_t targetPort = discovery::DefaultPort;
    const bool aimed = override != nullptr && override[0] != '\0';
    if (aimed && !discovery::ParseTarget(override, targetHost, targetPort)) {
        throw UsageError{
            "TARNWICK_DISCOVERY_TARGET is not a dotted IPv4 address with an "
            "optional :port"};
    }
    if (aimed && options.Interfaces.empty()) {
        discovery::Outlet outlet;
        inet_pton(AF_INET, targetHost.c_str(), &outlet.Destination);
        outlet.Port = targetPort;
        outlets.push_back(outlet);
    } else {
        outlets = discovery::InterfaceOutlets(options.Interfaces, discovery::DefaultPort, missing);
        if (!missing.empty()) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            throw UsageError{"no such up, broadcast-capable IPv4 interface: " + names};
        }
        for (discovery::Outlet& outlet : outlets) {
            if (aimed) {
                inet_pton(AF_INET, targetHost.c_str(), &outlet.Destination);
                outlet.Port = targetPort;
            }
        }
        if (outlets.empty()) {
            std::fprintf(stderr, "tarnwick-cli: no up, broadcast-capable IPv4 interface\n");
            return {};
        }
    }

    uint32_t sequence = 0;
    uint8_t request[discovery::RequestSize];
    discovery::InitRequest(request);
    std::vector<fleet::Target> found;
    discovery::Search(
        outlets, sequence, request, interruption.Token(),
        [&](const discovery::Reply& reply) {
            found.push_back(discovery::ReplyTarget(reply, outlets));
        },
        static_cast<uint32_t>(options.TimeoutSeconds * 1000));
    return fleet::Unique(found);
}

// Reads the credentials and the proxy into options, as the window does.
void Prepare(const Common& common, fleet::Options& options) {
    const platform::Settings settings = platform::ReadSettings();
    options.AdminUser = common.User;
    options.AdminPassword = common.PasswordStdin ? ReadSecretLine() : settings.DefaultPassword;
    options.MakerUser = settings.MakerUser;
    options.MakerPassword = settings.MakerPassword;
    options.Jobs = common.Jobs;
    // Not stopped by Ctrl-C: the second one ends a slow proxy check.
    options.Proxy = camera::DetectProxy();
}

std::vector<fleet::Target> Targets(const Common& common) {
    std::vector<std::string> texts = common.Hosts;
    if (!common.HostsFile.empty()) {
        std::vector<std::string> more = ReadHostsFile(common.HostsFile);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    std::vector<fleet::Target> targets;
    for (const std::string& text : texts) {
        fleet::Target target;
        if (!fleet::ParseTarget(text, target)) throw UsageError{"not a camera address: " + text};
        targets.push_back(target);
    }
    if (common.Discover) {
        std::vector<fleet::Target> found = Discover(DiscoverOptions{});
        targets.insert(targets.end(), found.begin(), found.end());
    }
    return fleet::Unique(targets);
}

size_t TerminalWidth(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

size_t TerminalHeight(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

// Runs the cameras and shows their progress: live lines redrawn in place on a terminal, else
// one plain line per change. Returns the records at the end.
std::vector<fleet::Record> RunFleet(fleet::Options options, std::vector<fleet::Target> targets,
                                    FILE* progress) {
    const int fd = fileno(progress);
    const bool live = isatty(fd) == 1;
    fleet::Runner runner(std::move(options), std::move(targets), interruption.Token(),
                         [&](size_t, const fleet::Record& record) {
                             if (live) return;
                             std::fprintf(progress, "%s\n", cli::PlainLine(record).c_str());
                             std::fflush(progress);
                         });
    std::atomic<bool> done{false};
    std::thread work([&] {
        runner.Run();
        done.store(true);
    });
    size_t drawn = 0;
    auto draw = [&] {
        if (!live) return;
        const size_t width = TerminalWidth(fd) - 1;
        const size_t room = TerminalHeight(fd) > 2 ? TerminalHeight(fd) - 2 : 1;
        std::vector<fleet::Record> all = runner.Snapshots();
        std::vector<std::string> lines;
        if (all.size() <= room) {
            for (const fleet::Record& r : all) lines.push_back(cli::LiveLine(r, width));
        } else {
            // More cameras than lines: those in flight, then a count of the rest.
            size_t finished = 0;
            size_t waiting = 0;
            for (const fleet::Record& r : all) {
                if (r.Phase == fleet::Stage::Done) {
                    ++finished;
                } else if (r.Phase == fleet::Stage::Waiting) {
                    ++waiting;
                } else if (lines.size() + 1 < room) {
                    lines.push_back(cli::LiveLine(r, width));
                }
            }
            lines.push_back(std::to_string(finished) + " done, " + std::to_string(waiting) +
                            " waiting");
        }
        std::string out;
        if (drawn > 0) out += "\x1b[" + std::to_string(drawn) + "F";
        for (const std::string& line : lines) out += "\x1b[2K" + line + "\n";
        // Lines left over from a longer drawing.
        for (size_t i = lines.size(); i < drawn; ++i) out += "\x1b[2K\n";
        if (drawn > lines.size()) out += "\x1b[" + std::to_string(drawn - lines.size()) + "F";
        drawn = lines.size();
        std::fputs(out.c_str(), progress);
        std::fflush(progress);
    };
    bool stopped = false;
    while (!done.load()) {
        if (interrupts.load() > 0 && !stopped) {
            stopped = true;
            std::fputs("tarnwick-cli: interrupted; stopping (Ctrl-C again to quit at once)\n",
                       stderr);
        }
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    work.join();
    draw();
    return runner.Snapshots();
}

void PrintRecords(const std::vector<fleet::Record>& records, Format format) {
    std::string out;
    switch (format) {
        case Format::Text:
            out = cli::SummaryTable(records);
            break;
        case Format::Json:
            out = cli::Json(records);
            break;
        case Format::Csv:
            out = cli::Csv(records);
            break;
    }
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

int RunCommand(fleet::Action action, const Common& common, fleet::Options options) {
    std::vector<fleet::Target> targets = Targets(common);
    if (targets.empty())
        throw UsageError{"no camera given: name hosts, --hosts-file or --discover"};
    options.Command = action;
    Prepare(common, options);
    FILE* progress = common.Output == Format::Text ? stdout : stderr;
    const std::vector<fleet::Record> records =
        RunFleet(std::move(options), std::move(targets), progress);
    PrintRecords(records, common.Output);
    return cli::ExitStatus(records, interrupts.load() > 0);
}

int RunDiscover(const DiscoverOptions& options, const Common& common) {
    std::vector<fleet::Target> found = Discover(options);
    std::vector<cli::Found> list;
    for (const fleet::Target& t : found) list.push_back(cli::Found{t, "", "", ""});
    if (options.Info && !found.empty() && interrupts.load() == 0) {
        fleet::Options info;
        info.Command = fleet::Action::Info;
        Prepare(common, info);
        fleet::Runner runner(std::move(info), found, interruption.Token());
        runner.Run();
        for (size_t i = 0; i < list.size(); ++i) {
            const fleet::Record r = runner.Snapshot(i);
            list[i].Model = r.Model;
            list[i].Version = r.Version;
            list[i].Message = r.Message;
        }
    }
    std::string out;
    switch (common.Output) {
        case Format::Text:
            out = cli::DiscoverText(list, options.Info);
            break;
        case Format::Json:
            out = cli::DiscoverJson(list, options.Info);
            break;
        case Format::Csv:
            out = cli::DiscoverCsv(list, options.Info);
            break;
    }
    std::fputs(out.c_str(), stdout);
    if (interrupts.load() > 0) return cli::kExitInterrupted;
    return list.empty() ? cli::kExitAllFailed : cli::kExitSuccess;
}

const char* kExitText =
    "\nExit status: 0 every camera succeeded (discover: at least one found), 1 some failed,\n"
    "2 usage error, 3 all failed or none found, 130 interrupted.\n"
    "Passwords: TARNWICK_DEFAULT_PASSWORD or the settings file (admin account), or\n"
    "--password-stdin; TARNWICK_MAKER_USER/TARNWICK_MAKER_PASSWORD for updates.\n";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Finds, reads, updates and resets many network cameras at once.", "tarnwick-cli"};
    app.set_version_flag("--version", std::string("tarnwick-cli ") + TW_VERSION);
    app.require_subcommand(1);
    app.footer(kExitText);

    Common common;
    DiscoverOptions discover;
    fleet::Options options;
    double verifyTimeout = 300;
    double verifyInterval = 3;
    std::string format = "text";

    auto addFormat = [&](CLI::App* command) {
        command->add_option("--format", format, "Output: text (default), json or csv")
            ->check(CLI::IsMember({"text", "json", "csv"}));
    };
    auto addCredentials = [&](CLI::App* command) {
        command->add_option("--user", common.User, "Admin account (default admin)");
        command->add_flag("--password-stdin", common.PasswordStdin,
                          "Read the admin password from the first line of standard input");
    };
    auto addHosts = [&](CLI::App* command) {
        command->add_option("hosts", common.Hosts, "Cameras as host[:port]");
        command->add_option("--hosts-file", common.HostsFile,
                            "One host a line, '#' comments; '-' reads standard input");
        command->add_flag("--discover", common.Discover, "Add the cameras that discovery finds");
        command->add_option("--jobs,-j", common.Jobs, "Cameras worked on at once (default 4)")
            ->check(CLI::Range(1, 1024));
        addCredentials(command);
        addFormat(command);
    };

    CLI::App* discoverCommand =
        app.add_subcommand("discover", "Find the cameras on the local networks");
    discoverCommand
        ->add_option("--timeout", discover.TimeoutSeconds,
                     "Listen at most this long (default 10; the search ends once 2 s pass "
                     "without a reply)")
        ->check(CLI::Range(0.1, 3600.0));
    discoverCommand->add_option("--interface", discover.Interfaces,
                                "Search only through this interface (repeatable)");
    discoverCommand->add_flag("--info", discover.Info, "Also read each camera's model and version");
    addCredentials(discoverCommand);
    addFormat(discoverCommand);

    CLI::App* infoCommand = app.add_subcommand("info", "Read model and firmware version");
    addHosts(infoCommand);

    CLI::App* updateCommand = app.add_subcommand("update", "Upload a firmware package");
    updateCommand->add_option("--package", options.PackagePath, "The firmware package")
        ->required()
        ->check(CLI::ExistingFile);
    updateCommand->add_flag("--verify", options.Verify,
                            "Wait for each camera to come back and check that its version "
                            "changed");
    updateCommand->add_option("--expect-version", options.ExpectVersion,
                              "With --verify: the version the camera must come back with");
    updateCommand
        ->add_option("--verify-timeout", verifyTimeout,
                     "With --verify: how long to wait for the camera to come back (default 300)")
        ->check(CLI::Range(1.0, 86400.0));
    updateCommand
        ->add_option("--verify-interval", verifyInterval,
                     "With --verify: seconds between version reads (default 3)")
        ->check(CLI::Range(0.1, 600.0));
    addHosts(updateCommand);

    CLI::App* resetCommand = app.add_subcommand("reset", "Order a factory reset");
    bool yes = false;
    resetCommand->add_flag("--yes", yes, "Confirm the reset (required)");
    addHosts(resetCommand);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return cli::kExitUsage;
    }

    common.Output = format == "json" ? Format::Json : format == "csv" ? Format::Csv : Format::Text;
    InstallInterruptHandler();
    try {
        if (common.PasswordStdin && common.HostsFile == "-") {
            throw UsageError{"--password-stdin and --hosts-file - both read standard input"};
        }
        if (!options.ExpectVersion.empty() && !options.Verify) {
            throw UsageError{"--expect-version needs --verify"};
        }
        options.VerifyTimeoutMs = static_cast<uint32_t>(verifyTimeout * 1000);
        options.VerifyIntervalMs = static_cast<uint32_t>(verifyInterval * 1000);
        if (*discoverCommand) return RunDiscover(discover, common);
        if (*infoCommand) return RunCommand(fleet::Action::Info, common, options);
        if (*updateCommand) return RunCommand(fleet::Action::Update, common, options);
        if (*resetCommand) {
            if (!yes) throw UsageError{"reset erases every setting of the cameras: add --yes"};
            return RunCommand(fleet::Action::Reset, common, options);
        }
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", e.Text.c_str());
        return cli::kExitUsage;
    }
    return cli::kExitUsage;
}
