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
                                    const std::vector<std::optional<fleet::Earlier>>& earlier,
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
    for (size_t i = 0; i < earlier.size() && i < runner.Size(); ++i) {
        if (earlier[i]) runner.FollowEarlier(i, *earlier[i]);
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

void Resumed(const journal::Contents& contents, const std::vector<fleet::Target>& targets,
             std::vector<std::optional<fleet::Settled>>& settled,
             std::vector<std::optional<fleet::Earlier>>& earlier) {
    const std::vector<journal::CameraState> states = journal::LastStates(contents.Entries);
    earlier.assign(targets.size(), std::nullopt);
    settled.resize(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        if (settled[i]) continue;
        // Done earlier: its last outcome is success or current.
        for (const journal::CameraState& state : states) {
            if (state.Host != targets[i].Host || state.Port != targets[i].Port) continue;
            if (!state.LastOutcome) break;
            const auto outcome = fleet::OutcomeFromName(state.LastOutcome->Outcome);
            if (outcome != fleet::Outcome::Success && outcome != fleet::Outcome::Current) break;
            const journal::Entry& e = *state.LastOutcome;
            settled[i] = fleet::Settled{
                *outcome, fleet::kDoneEarlier,       e.Version, e.VersionAfter, e.Product, e.Build,
                false,    fleet::Reason::DoneEarlier};
            break;
        }
        if (settled[i]) continue;
        std::optional<fleet::Earlier> maybe;
        int beganAttempt = 0;
        for (const journal::Entry& e : contents.Entries) {
            if (e.Host != targets[i].Host || e.Port != targets[i].Port) continue;
            switch (e.Kind) {
                case journal::Event::Started:
                    // A retry follows only an upload the camera cannot have whole.
                    if (maybe && !maybe->Delivered && e.Attempt > beganAttempt) maybe.reset();
                    break;
                case journal::Event::Began:
                    maybe = fleet::Earlier{false, e.Version};
                    beganAttempt = e.Attempt;
                    break;
                case journal::Event::Delivered:
                case journal::Event::Sent:
                    if (!maybe) maybe = fleet::Earlier{true, e.Version};
                    maybe->Delivered = true;
                    break;
                case journal::Event::Outcome:
                    // A failure ended that try (a resume works on the camera again); a stop did
                    // not show where the package stands.
                    if (fleet::OutcomeFromName(e.Outcome) != fleet::Outcome::Interrupted) {
                        maybe.reset();
                    }
                    break;
            }
        }
        earlier[i] = maybe;
    }
}

int RunCommand(fleet::Action action, const Common& common, fleet::Options options,
               ReportStream& report, const Rollout& safety) {
    std::vector<fleet::Target> targets = Targets(common);
    if (targets.empty())
        throw UsageError{"no camera given: name hosts, --hosts-file or --discover"};
    options.Command = action;
    std::vector<std::optional<fleet::Settled>> settled =
        fleet::SettleByName(targets, Interruption());
    std::vector<std::optional<fleet::Earlier>> earlier;
    journal::Writer journal;
    journal::Contents written;
    const std::string journalPath = safety.Journal.empty() ? safety.Resume : safety.Journal;
    journal::Header header;
    if (!journalPath.empty()) {
        std::string error;
        if (!journal::DescribePackage(options.PackagePath, options.ExpectVersion, header, error)) {
            throw UsageError{error};
        }
        // One run at a time, for one package: held until the run ends.
        const journal::Writer::Opened opened = journal.Open(journalPath, header, written, error);
        if (opened == journal::Writer::Opened::OtherPackage) throw UsageError{error};
        if (opened != journal::Writer::Opened::Yes) {
            std::fprintf(stderr, "tarnwick-cli: %s\n", TerminalText(error).c_str());
            return kExitNotWritten;
        }
        options.Journal = &journal;
    }
    if (!safety.Resume.empty()) {
        journal::Contents contents = written;
        if (safety.Resume != journalPath) {
            std::string error;
            if (!journal::ReadFile(safety.Resume, contents, error)) throw UsageError{error};
            if (contents.Foreign) {
                throw UsageError{"the file " + safety.Resume + " is not a journal"};
            }
            if (!contents.Head) {
                throw UsageError{"the journal " + safety.Resume +
                                 " has no header naming its package (an older journal); it "
                                 "cannot be resumed"};
            }
            if (contents.Head->Sha256 != header.Sha256) {
                throw UsageError{"the journal " + safety.Resume + " is for the package " +
                                 journal::PackageName(*contents.Head) + ", not " +
                                 journal::PackageName(header)};
            }
        }
        Resumed(contents, targets, settled, earlier);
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
        std::move(options), std::move(targets), progress, report, settled, earlier, &journalError);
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
            r.Why = fleet::ReasonFromWord(e.Reason).value_or(fleet::Reason::None);
        } else {
            r.Result = fleet::Outcome::Interrupted;
            r.Message = std::string("No outcome; last: ") + journal::EventName(state.Last.Kind);
            r.Why = fleet::Reason::NoOutcome;
        }
        records.push_back(std::move(r));
    }
    return records;
}

int RunReport(const Rollout& safety, const Common& common, ReportStream& report) {
    journal::Contents contents;
    std::string error;
    if (!journal::ReadFile(safety.ReportPath, contents, error)) throw UsageError{error};
    if (contents.Foreign) throw UsageError{"the file " + safety.ReportPath + " is not a journal"};
    if (!contents.InvalidLines.empty()) {
        std::fprintf(stderr, "tarnwick-cli: %zu lines of the journal are no entry; skipped\n",
                     contents.InvalidLines.size());
    }
    const std::vector<fleet::Record> records = JournalRecords(contents);
    report.Write(common.Output->Records(records));
    return ExitStatus(records, false);
}

}  // namespace cli
