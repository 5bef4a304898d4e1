#include "cli/Options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/ExitStatus.h"
#include "cli/TerminalText.h"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace cli {

const char* const kExitText =
    "\nExit status: 0 every camera succeeded (discover: at least one found), 1 some failed,\n"
    "2 usage error, 3 all failed or none found, 4 report not written (full disk, I/O error;\n"
    "quietly when a reader closed the pipe), 130 interrupted.\n"
    "Passwords: TARNWICK_DEFAULT_PASSWORD or the settings file (admin account), or\n"
    "--password-stdin; TARNWICK_MAKER_USER/TARNWICK_MAKER_PASSWORD for updates.\n";

namespace {

// The checks across options, after CLI11 has parsed them.
void Check(const Request& request, bool yes, double verifyTimeout, double verifyInterval,
           fleet::Options& fleet) {
    if (request.Cameras.PasswordStdin && request.Cameras.HostsFile == "-") {
        throw UsageError{"--password-stdin and --hosts-file - both read standard input"};
    }
    if (!fleet.ExpectVersion.empty() && !fleet.Verify) {
        throw UsageError{"--expect-version needs --verify"};
    }
    fleet.VerifyTimeoutMs = static_cast<uint32_t>(verifyTimeout * 1000);
    fleet.VerifyIntervalMs = static_cast<uint32_t>(verifyInterval * 1000);
    if (request.Chosen == Command::Reset && !yes) {
        throw UsageError{"reset erases every setting of the cameras: add --yes"};
    }
}

}  // namespace

std::optional<int> ParseCommandLine(int argc, char** argv, Request& request) {
    CLI::App app{"Finds, reads, updates and resets many network cameras at once.", "tarnwick-cli"};
    app.set_version_flag("--version", std::string("tarnwick-cli ") + TW_VERSION);
    app.require_subcommand(1);
    app.footer(kExitText);

    Common& common = request.Cameras;
    DiscoverOptions& discover = request.Discovery;
    fleet::Options& options = request.Fleet;
    double verifyTimeout = 300;
    double verifyInterval = 3;
    std::string format = Writers()[0].Name;
    std::vector<std::string> formats;
    for (const Writer& writer : Writers()) formats.push_back(writer.Name);

    auto addFormat = [&](CLI::App* command) {
        command->add_option("--format", format, "Output: text (default), json or csv")
            ->check(CLI::IsMember(formats));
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
    CLI::Option* interfaceOption = discoverCommand->add_option(
        "--interface", discover.Interfaces, "Search only through this interface (repeatable)");
    discoverCommand
        ->add_option("--target", discover.Targets,
                     "Send the request to ADDR[:PORT] instead of broadcasting (repeatable; "
                     "a camera on this machine, behind a router, or a subnet's broadcast "
                     "address)")
        ->type_name("ADDR[:PORT]")
        ->excludes(interfaceOption);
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
        return kExitUsage;
    }

    common.Output = FindWriter(format);
    request.Chosen = *discoverCommand ? Command::Discover
                     : *infoCommand   ? Command::Info
                     : *updateCommand ? Command::Update
                                      : Command::Reset;
    try {
        Check(request, yes, verifyTimeout, verifyInterval, options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(e.Text).c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace cli
