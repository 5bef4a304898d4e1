#include "cli/FleetCommand.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/Cameras.h"
#include "cli/ExitStatus.h"
#include "cli/LiveView.h"
#include "cli/Refusals.h"
#include "cli/Signals.h"

namespace cli {

std::vector<fleet::Record> RunFleet(fleet::Options options, std::vector<fleet::Target> targets,
                                    FILE* progress, ReportStream& report) {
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
    return Explained(runner.Snapshots());
}

int RunCommand(fleet::Action action, const Common& common, fleet::Options options,
               ReportStream& report) {
    std::vector<fleet::Target> targets = Targets(common);
    if (targets.empty())
        throw UsageError{"no camera given: name hosts, --hosts-file or --discover"};
    options.Command = action;
    Prepare(common, options);
    FILE* progress = common.Output->ProgressOnStdout ? report.File() : stderr;
    const std::vector<fleet::Record> records =
        RunFleet(std::move(options), std::move(targets), progress, report);
    report.Write(common.Output->Records(records));
    return ExitStatus(records, Interrupted());
}

}  // namespace cli
