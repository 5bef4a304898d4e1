/*
 * Turns argv into a filled Request in three steps. CLI11 writes most options straight into the
 * request's fields while it parses; a few are kept as words and mapped to enums or a flag
 * afterwards; last, the choices as a whole go through plan::Refusals and then plan::CatalogFaults.
 * Options that several commands share are added by small lambdas and write the same variables,
 * which cannot collide because one run has exactly one command. Usage errors end with kExitUsage,
 * help and version with the status CLI11 gives them, and an empty optional tells the caller to go
 * on.
 */
#include "cli/Options.h"

#include <CLI/CLI.hpp>
#include <cstdio>

#include "cli/ExitStatus.h"
#include "cli/TerminalText.h"
#include "workers/FleetOptions.h"

#ifndef TW_VERSION
// Keeps the file compiling when the build passes no version; --version then prints "tarnwick-cli
// 0".
#define TW_VERSION "0"
#endif

namespace cli {

// The statuses are written out by hand, not built from the constants, so a change to an exit
// status has to be repeated here.
const char* const kExitText =
    "\nExit status: 0 every camera succeeded or was current (discover: at least one found;\n"
    "update --dry-run: every camera read and planned), 1 some failed or were skipped, 2 usage\n"
    "error, 3 all failed or none found, 4 report or journal not written (full disk, I/O error;\n"
    "quietly when a reader closed the pipe), 5 paused after the first wave, 130 interrupted.\n"
    "Passwords: TARNWICK_DEFAULT_PASSWORD or the settings file (admin account), or\n"
    "--password-stdin; TARNWICK_MAKER_USER/TARNWICK_MAKER_PASSWORD for updates.\n"
    "https cameras: each certificate is kept in $XDG_STATE_HOME/tarnwick/known_cameras\n"
    "(~/.local/state/tarnwick/known_cameras) at first contact and must stay the same.\n";

namespace {

// The options that are read after parsing.
struct Texts {
    // Both defaults must be words their options accept, since the mapping after parsing reads them
    // whether or not the option was given.
    std::string Auth = "auto";
    std::string TlsNew = "accept";
};

}  // namespace

// CLI11 keeps references to the variables bound below and fills them inside app.parse, so the
// locals (texts, format) have to live until then and are read only after it. When a status is
// returned, request may be partly filled and Chosen may still hold its default, so the caller
// should use request only after an empty result.
std::optional<int> ParseCommandLine(int argc, char** argv, Request& request) {
    CLI::App app{"Finds, reads, updates and resets many network cameras at once.", "tarnwick-cli"};
    app.set_version_flag("--version", std::string("tarnwick-cli ") + TW_VERSION);
    // Exactly one command: none, or a second one, is a parse error. The choice of request.Chosen
    // below relies on it when it takes Report as what is left.
    app.require_subcommand(1);
    app.footer(kExitText);

    Common& common = request.Cameras;
    DiscoverOptions& discover = request.Discovery;
    plan::Choices& options = request.Choices;
    Texts texts;
    // Without --format this name goes to FindWriter as it is, so the first entry of Writers() is
    // the default output, the same one that Common::Output starts with.
    std::string format = Writers()[0].Name;
    // Taken from the writer table, so a writer added there is accepted by --format without a
    // change here; only the help text names the formats itself.
    std::vector<std::string> formats;
    for (const Writer& writer : Writers()) formats.push_back(writer.Name);

    auto addFormat = [&](CLI::App* command) {
        command->add_option("--format", format, "Output: text (default), json or csv")
            ->check(CLI::IsMember(formats));
    };
    // Separate from addHosts because discover takes an account for --info but no list of cameras.
    auto addCredentials = [&](CLI::App* command) {
        command->add_option("--user", options.User, "Admin account (default admin)");
        command->add_flag("--password-stdin", options.PasswordStdin,
                          "Read the admin password from the first line of standard input");
        command
            ->add_option("--auth", texts.Auth,
                         "How credentials go: auto (default; none until a camera's challenge, "
                         "then Digest if offered, else Basic), digest (never Basic) or basic")
            ->check(CLI::IsMember({"auto", "digest", "basic"}));
    };
    // What info, update and reset have in common. It includes the credentials and --format, so a
    // command that calls this must not add those again: CLI11 throws when an option name is added
    // twice to one command.
    auto addHosts = [&](CLI::App* command) {
        // Not marked required, because the cameras may come from --hosts-file or --discover
        // instead; an empty list therefore passes the parser.
        command->add_option("hosts", common.Hosts,
                            "Cameras as host[:port], http://host[:port] or https://host[:port]");
        command->add_option("--hosts-file", options.HostsFile,
                            "One camera a line, as in the arguments, '#' comments; '-' reads "
                            "standard input");
        // The pointer is kept for needs() below: --discover-target without --discover is a parse
        // error, not an option silently without effect.
        CLI::Option* discoverFlag = command->add_flag("--discover", common.Discover,
                                                      "Add the cameras that discovery finds");
        command
            ->add_option("--discover-target", common.DiscoverTargets,
                         "With --discover: send its request to ADDR[:PORT] instead of "
                         "broadcasting (repeatable, as discover --target)")
            ->type_name("ADDR[:PORT]")
            ->needs(discoverFlag);
        // The lower bound turns away 0 and negative numbers, the upper one ties the option to the
        // limit the workers declare.
        command->add_option("--jobs,-j", options.Jobs, "Cameras worked on at once (default 4)")
            ->check(CLI::Range(1, fleet::kMaxJobs));
        addCredentials(command);
        // Kept for excludes() below, which makes --tls-ca and --tls-fingerprint a usage error
        // together, in whichever order they are given.
        CLI::Option* ca =
            command
                ->add_option("--tls-ca", options.TlsCa,
                             "https cameras: trust certificates this CA file (PEM) signed for "
                             "the camera's name")
                ->check(CLI::ExistingFile);
        command
            ->add_option("--tls-fingerprint", options.TlsFingerprint,
                         "https cameras: trust only the certificate with this SHA-256 "
                         "fingerprint (each camera)")
            ->excludes(ca);
        // Read as a word into texts and turned into the flag TlsRefuseNew after parsing; the check
        // leaves only two words to tell apart.
        command
            ->add_option("--tls-new", texts.TlsNew,
                         "https cameras not in known_cameras: accept (default; stored) or "
                         "refuse")
            ->check(CLI::IsMember({"accept", "refuse"}));
        addFormat(command);
    };

    CLI::App* discoverCommand =
        app.add_subcommand("discover", "Find the cameras on the local networks");
    // A fraction of a second is allowed, but not zero, so the search always has some time to
    // listen.
    discoverCommand
        ->add_option("--timeout", discover.TimeoutSeconds,
                     "Listen at most this long (default 10; the search ends once 2 s pass "
                     "without a reply)")
        ->check(CLI::Range(0.1, 3600.0));
    // Kept so that --target can exclude it: a search goes either through chosen interfaces or to
    // chosen addresses, not both.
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
    // Required, but by a dry run: checked after parsing.
    updateCommand
        ->add_option("--package", options.Package,
                     "The firmware package for every camera (or --catalog; with --dry-run, "
                     "checked when given)")
        ->check(CLI::ExistingFile);
    // ExistingFile looks only at the path. The entries inside are judged after parsing by
    // plan::CatalogFaults, once the other choices have been accepted.
    updateCommand
        ->add_option("--catalog", options.Catalog,
                     "A package catalog (YAML): each camera gets the entry for its product "
                     "and version; checked whole before any camera is asked")
        ->check(CLI::ExistingFile);
    updateCommand->add_flag("--until-current", options.UntilCurrent,
                            "With --catalog: take each camera step by step along the catalog, "
                            "each step verified, until nothing newer is left for it");
    updateCommand->add_flag("--verify", options.Verify,
                            "Wait for each camera to come back and check that its version "
                            "changed");
    updateCommand->add_option("--expect-version", options.ExpectVersion,
                              "With --verify: the version the camera must come back with; with "
                              "--skip-current: the version that needs no update");
    updateCommand
        ->add_option("--verify-timeout", options.VerifyTimeoutSeconds,
                     "With --verify: how long to wait for the camera to come back (default 300)")
        ->check(CLI::Range(1.0, 86400.0));
    updateCommand
        ->add_option("--verify-interval", options.VerifyIntervalSeconds,
                     "With --verify: seconds between version reads (default 3)")
        ->check(CLI::Range(0.1, 600.0));
    updateCommand->add_flag("--skip-current", options.SkipCurrent,
                            "With --expect-version: send nothing to a camera already at it");
    updateCommand->add_option("--product", options.Products,
                              "Only cameras of this product number (ProdNbr; repeatable)");
    updateCommand->add_flag("--any-product", options.AnyProduct,
                            "Send one --package to cameras of several products on purpose "
                            "(else such a fleet is refused before any upload)");
    // 0 is refused by the range; a run without a canary is asked for by leaving the option out.
    updateCommand
        ->add_option("--canary", options.Canary,
                     "Update the first N cameras alone first; the rest only if all N succeed")
        ->check(CLI::Range(1, 1000000));
    // No check is attached here, nor to --waves, --bake, --limit-rate, --window and --window-tz
    // below: their values have a form of their own (10%, 90s, 8MB/s) that a plain number range
    // cannot describe.
    updateCommand->add_option("--max-failures", options.MaxFailures,
                              "Start no camera after K failures, or P% of those started (with "
                              "waves: per wave, and the wave fails)");
    updateCommand->add_option("--waves", options.Waves,
                              "Update in waves of these cumulative sizes, e.g. 1,10%,50%,100%; "
                              "a wave starts only after the one before passed");
    updateCommand->add_flag("--canary-per-product", options.CanaryPerProduct,
                            "The first wave is the first camera of each product");
    updateCommand->add_option("--bake", options.Bake,
                              "After each wave wait this long (90s, 10m, 2h), then read its "
                              "cameras again: one gone or reverted fails the wave");
    updateCommand->add_flag("--pause-after-canary", options.PauseAfterCanary,
                            "End the run once the first wave passed (exit status 5); --resume "
                            "goes on with the rest");
    // 0 is allowed and means a single attempt, unlike --canary, where the smallest number is 1.
    updateCommand
        ->add_option("--retries", options.Retries,
                     "Try a camera again up to N times when it did not get the whole package")
        ->check(CLI::Range(0, 100));
    updateCommand
        ->add_option("--retry-delay", options.RetryDelaySeconds,
                     "Seconds before the first retry, doubling up to 60 (default 5)")
        ->check(CLI::Range(0.0, 3600.0));
    // Has no ExistingFile check, unlike --resume, so a journal that does not exist yet can be
    // named.
    updateCommand->add_option("--journal", options.Journal,
                              "Append every camera's progress to this file");
    updateCommand
        ->add_option("--resume", options.Resume,
                     "Leave out the cameras this journal shows done, follow those that may have "
                     "the package, "
                     "and append to it")
        ->check(CLI::ExistingFile);
    updateCommand->add_option("--limit-rate", options.LimitRate,
                              "Upload rate of the whole run, e.g. 8MB/s or 50Mbit/s");
    updateCommand->add_option("--window", options.Window,
                              "Start cameras only within these hours, HH:MM-HH:MM (may cross "
                              "midnight); outside them the run waits, an upload going on "
                              "finishes");
    updateCommand->add_option("--window-tz", options.WindowZone,
                              "With --window: the time zone of its hours, e.g. Europe/Berlin "
                              "(default: the machine's local time)");
    updateCommand->add_flag("--dry-run", options.DryRun,
                            "Read each camera and tell what the update would do with it "
                            "(planned, current or skipped); send nothing, write no journal");
    addHosts(updateCommand);

    CLI::App* resetCommand = app.add_subcommand("reset", "Order a factory reset");
    // Not marked required for CLI11, so a reset without it still parses; the answer travels on in
    // ResetConfirmed.
    resetCommand->add_flag("--yes", options.ResetConfirmed, "Confirm the reset (required)");
    addHosts(resetCommand);

    CLI::App* reportCommand =
        app.add_subcommand("report", "Print a journal as the report of its run");
    // The one required argument, as a journal is all that report works from. Its existence is not
    // checked here, so a wrong path gets through the parser.
    reportCommand->add_option("journal", request.ReportPath, "The journal (--journal)")->required();
    addFormat(reportCommand);

    // CLI11 reports help and version by exception too, and those types derive from ParseError.
    // Their handlers must stay above the general one, or --help would end with kExitUsage.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the text it prints; its return value is CLI11's own error number, which is
        // dropped so that scripts see the documented status 2.
        app.exit(e);
        return kExitUsage;
    }
    // An App converts to true when its command was given. Only update is held to this, and a dry
    // run passes with neither file. Going through app.exit prints the error in the same form as
    // the parser's own.
    if (*updateCommand && options.Package.empty() && options.Catalog.empty() && !options.DryRun) {
        app.exit(CLI::RequiredError("--package or --catalog"));
        return kExitUsage;
    }

    // The name is either the default or one that IsMember(formats) let through, so it comes from
    // the writer table in both cases.
    common.Output = FindWriter(format);
    // Tests the commands in turn; since exactly one was given, Report needs no test. A new command
    // needs its own branch here, or it would run as Report.
    request.Chosen = *discoverCommand ? Command::Discover
                     : *infoCommand   ? Command::Info
                     : *updateCommand ? Command::Update
                     : *resetCommand  ? Command::Reset
                                      : Command::Report;
    // Discover and Report have no action of their own and fall to Info, the one that changes
    // nothing on a camera; code that must tell them apart has to look at Chosen.
    options.Command = request.Chosen == Command::Update  ? fleet::Action::Update
                      : request.Chosen == Command::Reset ? fleet::Action::Reset
                                                         : fleet::Action::Info;
    // Auto is what remains after the two other words. A word added to the check on --auth but not
    // here would quietly act as Auto.
    options.Auth = texts.Auth == "basic"    ? camera::AuthMode::Basic
                   : texts.Auth == "digest" ? camera::AuthMode::Digest
                                            : camera::AuthMode::Auto;
    options.TlsRefuseNew = texts.TlsNew == "refuse";
    // The first rule broken, as the command line has always said it.
    const std::vector<std::string> refused = plan::Refusals(options);
    // Only the first refusal is printed, and it ends the run before the catalog is looked at, so a
    // command line with both kinds of error shows the refusal alone.
    if (!refused.empty()) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(refused.front()).c_str());
        return kExitUsage;
    }
    // Every fault of the catalog at once, each with its line, before any camera is asked.
    const std::vector<std::string> faults = plan::CatalogFaults(options);
    for (const std::string& fault : faults) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(fault).c_str());
    }
    // Tested after the loop, not inside it, so that the whole list is printed before the run ends.
    if (!faults.empty()) return kExitUsage;
    return std::nullopt;
}

}  // namespace cli
