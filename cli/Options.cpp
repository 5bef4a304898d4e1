#include "cli/Options.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <exception>

#include "cli/ExitStatus.h"
#include "cli/InputFile.h"
#include "cli/TerminalText.h"
#include "net/Tls.h"
#include "platform/Rate.h"

#ifndef TW_VERSION
#define TW_VERSION "0"
#endif

namespace cli {

const char* const kExitText =
    "\nExit status: 0 every camera succeeded or was current (discover: at least one found), 1 "
    "some\n"
    "failed or were skipped, 2 usage error, 3 all failed or none found, 4 report or journal not\n"
    "written (full disk, I/O error; quietly when a reader closed the pipe), 130 interrupted.\n"
    "Passwords: TARNWICK_DEFAULT_PASSWORD or the settings file (admin account), or\n"
    "--password-stdin; TARNWICK_MAKER_USER/TARNWICK_MAKER_PASSWORD for updates.\n"
    "https cameras: each certificate is kept in $XDG_STATE_HOME/tarnwick/known_cameras\n"
    "(~/.local/state/tarnwick/known_cameras) at first contact and must stay the same.\n";

namespace {

// Update's options that are read after parsing.
struct RolloutTexts {
    std::string MaxFailures;
    std::string LimitRate;
    double RetryDelay = 5;
    std::string Auth = "auto";
    std::string TlsNew = "accept";
};

// The checks across options, after CLI11 has parsed them.
void Check(Request& request, bool yes, double verifyTimeout, double verifyInterval,
           const RolloutTexts& texts, fleet::Options& fleet) {
    const std::string& maxFailures = texts.MaxFailures;
    const std::string& limitRate = texts.LimitRate;
    if (request.Cameras.PasswordStdin && request.Cameras.HostsFile == "-") {
        throw UsageError{"--password-stdin and --hosts-file - both read standard input"};
    }
    if (!fleet.ExpectVersion.empty() && !fleet.Verify && !fleet.SkipCurrent) {
        throw UsageError{"--expect-version needs --verify"};
    }
    if (fleet.SkipCurrent && fleet.ExpectVersion.empty()) {
        throw UsageError{"--skip-current needs --expect-version"};
    }
    fleet.VerifyTimeoutMs = static_cast<uint32_t>(verifyTimeout * 1000);
    fleet.VerifyIntervalMs = static_cast<uint32_t>(verifyInterval * 1000);
    if (!maxFailures.empty()) {
        std::string number = maxFailures;
        fleet.MaxFailuresPercent = number.back() == '%';
        if (fleet.MaxFailuresPercent) number.pop_back();
        size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(number, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (number.empty() || used != number.size() || value < 1 ||
            (fleet.MaxFailuresPercent && value > 100) || !std::isdigit(number[0])) {
            throw UsageError{"--max-failures takes a count (3) or a share of the cameras (10%): " +
                             maxFailures};
        }
        fleet.MaxFailures = value;
    }
    fleet.RetryDelayMs = static_cast<uint32_t>(texts.RetryDelay * 1000);
    if (!limitRate.empty()) {
        const auto rate = platform::ParseRate(limitRate);
        if (!rate) throw UsageError{"--limit-rate takes a rate such as 8MB/s: " + limitRate};
        request.Safety.LimitRate = *rate;
    }
    Common& common = request.Cameras;
    common.Auth = texts.Auth == "basic"    ? camera::AuthMode::Basic
                  : texts.Auth == "digest" ? camera::AuthMode::Digest
                                           : camera::AuthMode::Auto;
    common.TlsRefuseNew = texts.TlsNew == "refuse";
    if (!common.TlsFingerprint.empty()) {
        if (net::NormalFingerprint(common.TlsFingerprint).empty()) {
            throw UsageError{
                "--tls-fingerprint takes a certificate's SHA-256 fingerprint, 64 hex digits "
                "(colons allowed): " +
                common.TlsFingerprint};
        }
    }
    if (common.TlsRefuseNew && (!common.TlsCa.empty() || !common.TlsFingerprint.empty())) {
        throw UsageError{
            "--tls-new is for the known cameras; --tls-ca and --tls-fingerprint keep none"};
    }
    if (request.Chosen == Command::Update) {
        CheckInputFile("the package", fleet.PackagePath, kMaxPackage);
    }
    if (!common.TlsCa.empty()) CheckCaFile(common.TlsCa);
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
    RolloutTexts texts;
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
        command
            ->add_option("--auth", texts.Auth,
                         "How credentials go: auto (default; none until a camera's challenge, "
                         "then Digest if offered, else Basic), digest (never Basic) or basic")
            ->check(CLI::IsMember({"auto", "digest", "basic"}));
    };
    auto addHosts = [&](CLI::App* command) {
        command->add_option("hosts", common.Hosts,
                            "Cameras as host[:port], http://host[:port] or https://host[:port]");
        command->add_option("--hosts-file", common.HostsFile,
                            "One camera a line, as in the arguments, '#' comments; '-' reads "
                            "standard input");
        command->add_flag("--discover", common.Discover, "Add the cameras that discovery finds");
        command->add_option("--jobs,-j", common.Jobs, "Cameras worked on at once (default 4)")
            ->check(CLI::Range(1, 1024));
        addCredentials(command);
        CLI::Option* ca =
            command
                ->add_option("--tls-ca", common.TlsCa,
                             "https cameras: trust certificates this CA file (PEM) signed for "
                             "the camera's name")
                ->check(CLI::ExistingFile);
        command
            ->add_option("--tls-fingerprint", common.TlsFingerprint,
                         "https cameras: trust only the certificate with this SHA-256 "
                         "fingerprint (each camera)")
            ->excludes(ca);
        command
            ->add_option("--tls-new", texts.TlsNew,
                         "https cameras not in known_cameras: accept (default; stored) or "
                         "refuse")
            ->check(CLI::IsMember({"accept", "refuse"}));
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
                              "With --verify: the version the camera must come back with; with "
                              "--skip-current: the version that needs no update");
    updateCommand
        ->add_option("--verify-timeout", verifyTimeout,
                     "With --verify: how long to wait for the camera to come back (default 300)")
        ->check(CLI::Range(1.0, 86400.0));
    updateCommand
        ->add_option("--verify-interval", verifyInterval,
                     "With --verify: seconds between version reads (default 3)")
        ->check(CLI::Range(0.1, 600.0));
    updateCommand->add_flag("--skip-current", options.SkipCurrent,
                            "With --expect-version: send nothing to a camera already at it");
    updateCommand->add_option("--product", options.Products,
                              "Only cameras of this product number (ProdNbr; repeatable)");
    updateCommand
        ->add_option("--canary", options.Canary,
                     "Update the first N cameras alone first; the rest only if all N succeed")
        ->check(CLI::Range(1, 1000000));
    updateCommand->add_option("--max-failures", texts.MaxFailures,
                              "Start no camera after K failures, or P% of those started");
    updateCommand
        ->add_option("--retries", options.Retries,
                     "Try a camera again up to N times when it did not get the whole package")
        ->check(CLI::Range(0, 100));
    updateCommand
        ->add_option("--retry-delay", texts.RetryDelay,
                     "Seconds before the first retry, doubling up to 60 (default 5)")
        ->check(CLI::Range(0.0, 3600.0));
    updateCommand->add_option("--journal", request.Safety.Journal,
                              "Append every camera's progress to this file");
    updateCommand
        ->add_option("--resume", request.Safety.Resume,
                     "Leave out the cameras this journal shows done, follow those that may have "
                     "the package, "
                     "and append to it")
        ->check(CLI::ExistingFile);
    updateCommand->add_option("--limit-rate", texts.LimitRate,
                              "Upload rate of the whole run, e.g. 8MB/s or 50Mbit/s");
    addHosts(updateCommand);

    CLI::App* resetCommand = app.add_subcommand("reset", "Order a factory reset");
    bool yes = false;
    resetCommand->add_flag("--yes", yes, "Confirm the reset (required)");
    addHosts(resetCommand);

    CLI::App* reportCommand =
        app.add_subcommand("report", "Print a journal as the report of its run");
    reportCommand->add_option("journal", request.Safety.ReportPath, "The journal (--journal)")
        ->required();
    addFormat(reportCommand);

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
                     : *resetCommand  ? Command::Reset
                                      : Command::Report;
    try {
        Check(request, yes, verifyTimeout, verifyInterval, texts, options);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(e.Text).c_str());
        return kExitUsage;
    }
    return std::nullopt;
}

}  // namespace cli
