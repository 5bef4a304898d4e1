#pragma once
// The answers a program gives before anything else: --help (or -h) and --version.

namespace platform {

// When argv asks for help (--help or -h) or the version (--version), prints help, or
// "<name> <version>", on standard output and returns true: the program then ends with status 0
// without opening a window, so neither needs a display. Help wins when both are asked.
bool AnswerHelpOrVersion(int argc, char** argv, const char* name, const char* version,
                         const char* help);

}  // namespace platform
