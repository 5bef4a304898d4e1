// tarnwick-cli: finds, reads, updates and resets many cameras at once, on the same camera
// protocol as the window. Passwords come from the environment, the settings file or standard
// input, never from the command line.
#include <cstdio>

#include "cli/DiscoverCommand.h"
#include "cli/ExitStatus.h"
#include "cli/FleetCommand.h"
#include "cli/Options.h"
#include "cli/ReportStream.h"
#include "cli/Signals.h"
#include "cli/TerminalText.h"

int main(int argc, char** argv) {
    cli::Request request;
    if (const auto status = cli::ParseCommandLine(argc, argv, request)) return *status;
    cli::InstallSignalHandlers();
    cli::ReportStream report(stdout);
    int status = cli::kExitUsage;
    try {
        switch (request.Chosen) {
            case cli::Command::Discover:
                status = cli::RunDiscover(request, report);
                break;
            case cli::Command::Info:
            case cli::Command::Update:
            case cli::Command::Reset:
                status = cli::RunCommand(request, report);
                break;
            case cli::Command::Report:
                status = cli::RunReport(request, report);
                break;
        }
    } catch (const cli::UsageError& e) {
        std::fprintf(stderr, "tarnwick-cli: %s\n", cli::TerminalText(e.Text).c_str());
        return cli::kExitUsage;
    }
    return report.Finish(status);
}
