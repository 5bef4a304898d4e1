#include "cli/FleetCommand.h"

#include <unistd.h>

#include <atomic>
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
#include "workers/RateLimit.h"

namespace cli {

std::vector<fleet::Record> RunFleet(fleet::Options options, std::vector<fleet::Target> targets,
                                    FILE* progress, ReportStream& report,
                                    const std::vector<std::optional<fleet::Settled>>& settled,
                                    const std::vector<bool>& sentEarlier,
                                    std::string* journalError) {
    const int fd = fileno(progress);
    const bool live = isatty(fd) == 1;
    // Plain lines on the report's stream belong to the report; elsewhere (stderr, a terminal)
    // a failed progress write does not change the run's outcome.
    auto show = [&](const std::string& text) {
        if (!live && progress == report.File()) {
            report.Write(text);
        } else {
            WriteAll(progress, text);
        }
    };
    fleet::Runner runner(std::move(options), std::move(targets), Interruption(),
                         [&](size_t, const fleet::Record& record) {
                             if (!live) show(PlainLine(Explained(record)) + "\n");
                         });
    for (size_t i = 0; i < settled.size() && i < runner.Size(); ++i) {
        if (settled[i]) runner.Settle(i, *settled[i]);
    }
    for (size_t i = 0; i < sentEarlier.size() && i < runner.Size(); ++i) {
        if (sentEarlier[i]) runner.SentEarlier(i);
    }
    std::atomic<bool> done{false};
    std::thread work([&] {
        runner.Run();
        done.store(true);
    });
    LiveView view;
    auto draw = [&] {
        if (live)
            show(view.Frame(Explained(runner.Snapshots()), TerminalWidth(fd) - 1,
                            TerminalHeight(fd)));
    };
    bool stopped = false;
    while (!done.load()) {
        if (Interrupted() && !stopped) {
            stopped = true;
            std::fputs("tarnwick-cli: interrupted; stopping (Ctrl-C again to quit at once)\n",
                       stderr);
        }
        draw();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    work.join();
    draw();
    if (journalError != nullptr) *journalError = runner.JournalError();
    return Explained(runner.Snapshots());
}

namespace {

// Cameras whose last outcome in the journal at path is success or current: done earlier. Those
// that accepted the package after their last outcome (or without one) are never sent it again.
void Resumed(const std::string& path, const std::vector<fleet::Target>& targets,
             std::vector<std::optional<fleet::Settled>>& settled, std::vector<bool>& sent) {
    journal::Contents contents;
    std::string error;
    if (!journal::ReadFile(path, contents, error)) {
        throw UsageError{"cannot read the journal " + path + ": " + error};
    }
    const std::vector<journal::CameraState> states = journal::LastStates(contents.Entries);
    sent.assign(targets.size(), false);
    for (size_t i = 0; i < targets.size(); ++i) {
        if (settled[i]) continue;
        for (const journal::Entry& e : contents.Entries) {
            if (e.Host != targets[i].Host || e.Port != targets[i].Port) continue;
            if (e.Kind == journal::Event::Sent) sent[i] = true;
            if (e.Kind == journal::Event::Outcome) sent[i] = false;
        }
        for (const journal::CameraState& state : states) {
            if (state.Host != targets[i].Host || state.Port != targets[i].Port) continue;
            if (!state.LastOutcome) break;
            const auto outcome = fleet::OutcomeFromName(state.LastOutcome->Outcome);
            if (outcome != fleet::Outcome::Success && outcome != fleet::Outcome::Current) break;
            const journal::Entry& e = *state.LastOutcome;
            settled[i] = fleet::Settled{*outcome,       fleet::kDoneEarlier, e.Version,
                                        e.VersionAfter, e.Product,           e.Build,
                                        false};
            break;
        }
    }
}

}  // namespace

int RunCommand(fleet::Action action, const Common& common, fleet::Options options,
               ReportStream& report, const Rollout& safety) {
    std::vector<fleet::Target> targets = Targets(common);
    if (targets.empty())
        throw UsageError{"no camera given: name hosts, --hosts-file or --discover"};
    options.Command = action;
    std::vector<std::optional<fleet::Settled>> settled =
        fleet::SettleByName(targets, Interruption());
    std::vector<bool> sent;
    if (!safety.Resume.empty()) Resumed(safety.Resume, targets, settled, sent);
    journal::Writer journal;
    const std::string journalPath = safety.Journal.empty() ? safety.Resume : safety.Journal;
    if (!journalPath.empty()) {
        std::string error;
        if (!journal.Open(journalPath, error)) {
            std::fprintf(stderr, "tarnwick-cli: cannot write the journal %s: %s\n",
                         TerminalText(journalPath).c_str(), TerminalText(error).c_str());
            return kExitNotWritten;
        }
        options.Journal = &journal;
    }
    std::unique_ptr<rate::Limiter> limiter;
    if (safety.LimitRate > 0) {
        limiter = std::make_unique<rate::Limiter>(safety.LimitRate);
        options.Limiter = limiter.get();
    }
    Prepare(common, options);
    const std::unique_ptr<camera::KnownCameras> known = PrepareTls(common, targets, options);
    FILE* progress = common.Output->ProgressOnStdout ? report.File() : stderr;
    std::string journalError;
    const std::vector<fleet::Record> records = RunFleet(
        std::move(options), std::move(targets), progress, report, settled, sent, &journalError);
    report.Write(common.Output->Records(records));
    if (!journalError.empty()) {
        std::fprintf(stderr, "tarnwick-cli: the journal %s could not be written: %s\n",
                     TerminalText(journalPath).c_str(), TerminalText(journalError).c_str());
        return Interrupted() ? kExitInterrupted : kExitNotWritten;
    }
    return ExitStatus(records, Interrupted());
}

std::vector<fleet::Record> JournalRecords(const journal::Contents& contents) {
    std::vector<fleet::Record> records;
    for (const journal::CameraState& state : journal::LastStates(contents.Entries)) {
        fleet::Record r;
        r.Camera.Host = state.Host;
        r.Camera.Port = state.Port;
        r.Command = fleet::Action::Update;
        if (state.Last.Scheme == "https") r.Camera.Scheme = fleet::Scheme::Https;
        r.Phase = fleet::Stage::Done;
        r.Attempts = state.Last.Attempt;
        // The latest fields the camera's entries carry.
        const journal::Entry& e = state.LastOutcome ? *state.LastOutcome : state.Last;
        r.Version = e.Version;
        r.VersionAfter = e.VersionAfter;
        r.Product = e.Product;
        r.Build = e.Build;
        if (state.LastOutcome && state.LastOutcome->Line == state.Last.Line) {
            r.Result = fleet::OutcomeFromName(e.Outcome).value_or(fleet::Outcome::Failure);
            r.Message = e.Message;
        } else {
            r.Result = fleet::Outcome::Interrupted;
            r.Message = std::string("No outcome; last: ") + journal::EventName(state.Last.Kind);
        }
        records.push_back(std::move(r));
    }
    return records;
}

int RunReport(const Rollout& safety, const Common& common, ReportStream& report) {
    journal::Contents contents;
    std::string error;
    if (!journal::ReadFile(safety.ReportPath, contents, error)) {
        throw UsageError{"cannot read the journal " + safety.ReportPath + ": " + error};
    }
    if (!contents.InvalidLines.empty()) {
        std::fprintf(stderr, "tarnwick-cli: %zu lines of the journal are no entry; skipped\n",
                     contents.InvalidLines.size());
    }
    const std::vector<fleet::Record> records = JournalRecords(contents);
    report.Write(common.Output->Records(records));
    return ExitStatus(records, false);
}

}  // namespace cli
