#include "cli/Signals.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "cli/ExitStatus.h"

namespace cli {
namespace {

std::atomic<int> interrupts{0};
StopSource interruption;

// The first Ctrl-C asks for an orderly stop; the second ends the process at once.
void OnInterrupt(int) {
    if (interrupts.fetch_add(1) >= 1) _exit(kExitInterrupted);
    interruption.RequestStop();
}

}  // namespace

void InstallSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that stops reading (| head) shows as EPIPE on the report's writes, which end the
    // run quietly once its cameras are done, rather than killing it in the middle of an upload.
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() {
    return interrupts.load() > 0;
}

StopToken Interruption() {
    return interruption.Token();
}

}  // namespace cli
