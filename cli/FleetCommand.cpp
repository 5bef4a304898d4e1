/*
 * Carries a fleet command from its choices to its exit status, and rebuilds the same report from a
 * journal. RunCommand gathers targets and passwords, prepares the run and hands it to RunFleet,
 * which starts it, shows progress until it is done and returns the final records. The report is
 * written only after that, and the exit status is taken from the records unless a refusal or a
 * journal error comes first.
 */
#include "cli/FleetCommand.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "cli/Cameras.h"
#include "cli/ExitStatus.h"
#include "cli/LiveView.h"
#include "cli/Refusals.h"
#include "cli/Signals.h"
#include "cli/TerminalText.h"
#include "workers/Journal.h"
#include "workers/Words.h"

namespace cli {

std::vector<fleet::Record> RunFleet(plan::Run& run, FILE* progress, ReportStream& report) {
    const int fd = fileno(progress);
    const bool live = isatty(fd) == 1;
    // Plain lines on the report's stream belong to the report; elsewhere (stderr, a terminal)
    // a failed progress write does not change the run's outcome.
    auto show = [&](const std::string& text) {
        // Going through report makes a failed write of these lines count as a failed report.
        if (!live && progress == report.File()) {
            report.Write(text);
        } else {
            WriteAll(progress, text);
        }
    };
    // What the run as a whole waits for: a log line, or a line of the live view.
    run.OnNotice([live](const fleet::Notice& notice) {
        if (!live && notice.What != fleet::Notice::Kind::None) {
            std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(notice.Text).c_str());
        }
    });
    // This callback and the one above work on the run while RunFleet waits; show is captured by
    // reference, so it must not be called after RunFleet returns.
    run.Start([&](size_t, const fleet::Record& record) {
        if (!live) show(PlainLine(Explained(record)) + "\n");
    });
    LiveView view;
    auto draw = [&] {
        if (live)
            show(view.Frame(Explained(run.Snapshots()), TerminalWidth(fd) - 1, TerminalHeight(fd),
                            run.LastNotice().Text));
    };
    bool stopped = false;
    while (!run.Done()) {
        // Only announces the stop, once. The run received Interruption() in Prepare, and the loop
        // goes on until it reports Done, so cameras in flight still get their final records.
        if (Interrupted() && !stopped) {
            stopped = true;
            std::fputs("tarnwick-cli: interrupted; stopping (Ctrl-C again to quit at once)\n",
                       stderr);
        }
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::vector<fleet::Record> records = run.Finish();
    // Once more after Finish, since the last frame in the loop may be older than the final states.
    draw();
    return Explained(records);
}

int RunCommand(const Request& request, ReportStream& report) {
    const Common& common = request.Cameras;
    const plan::Choices& choices = request.Choices;
    std::vector<fleet::Target> targets = Targets(common, choices.HostsFile);
    // Checked before the passwords are set up, so nobody is asked for one in vain.
    if (targets.empty())
        throw UsageError{"no camera given: name hosts, --hosts-file or --discover"};
    plan::Passwords passwords = Passwords(choices);
    std::unique_ptr<plan::Run> run;
    try {
        run = plan::Prepare(choices, std::move(targets), passwords, Interruption());
    } catch (const plan::NotWritten& e) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(e.Text).c_str());
        return kExitNotWritten;
    }
    if (!run) throw UsageError{"no password given"};
    FILE* progress = common.Output->ProgressOnStdout ? report.File() : stderr;
    const std::vector<fleet::Record> records = RunFleet(*run, progress, report);
    // A usage error found once the cameras were read: no report, nothing was sent.
    if (const std::string refused = run->Refused(); !refused.empty()) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(refused).c_str());
        return kExitUsage;
    }
    report.Write(common.Output->Records(records));
    const std::string journalError = run->JournalError();
    // The report is already out at this point, so a lost journal costs only the exit status; an
    // interruption takes precedence over it.
    if (!journalError.empty()) {
        std::fprintf(stderr, "tarnwick-cli: the journal %s could not be written: %s\n",
                     TerminalText(run->JournalPath()).c_str(), TerminalText(journalError).c_str());
        return Interrupted() ? kExitInterrupted : kExitNotWritten;
    }
    return ExitStatus(records, Interrupted(), choices.DryRun);
}

// Unreadable and foreign files are usage errors, but invalid lines only cause a warning and leave
// the exit status to the remaining records. Planned records do not count as successes here,
// because dryRun keeps its default of false.
int RunReport(const Request& request, ReportStream& report) {
    journal::Contents contents;
    std::string error;
    const std::string& path = request.ReportPath;
    if (!journal::ReadFile(path, contents, error)) throw UsageError{error};
    if (contents.Foreign) throw UsageError{"the file " + path + " is not a journal"};
    if (!contents.InvalidLines.empty()) {
        const size_t invalid = contents.InvalidLines.size();
        std::fprintf(stderr, "tarnwick-cli: %s of the journal %s no entry; skipped\n",
                     words::Counted(invalid, "line", "lines").c_str(), invalid == 1 ? "is" : "are");
    }
    const std::vector<fleet::Record> records = JournalRecords(contents);
    report.Write(request.Cameras.Output->Records(records));
    return ExitStatus(records, false);
}

}  // namespace cli
