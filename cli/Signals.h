#pragma once
// Ctrl-C and SIGTERM ask for an orderly stop, a second one ends the process at once; a pipe
// closed by its reader never ends the process (or the uploads in flight).
#include "net/Stop.h"

namespace cli {

void InstallSignalHandlers();
// Whether a stop was asked for.
bool Interrupted();
// Requested by the first Ctrl-C: no new camera starts, and every wait of the work in flight
// (connect, send, answer, pauses, discovery) ends at once.
StopToken Interruption();

}  // namespace cli
