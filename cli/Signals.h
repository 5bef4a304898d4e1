#pragma once
// Ctrl-C and SIGTERM ask for an orderly stop, a second one ends the process at once; a pipe
// closed by its reader never ends the process (or the uploads in flight).
namespace cli {

void InstallSignalHandlers();
// Whether a stop was asked for.
bool Interrupted();

}  // namespace cli
