/*
 * Looks through the whole argument list for the help and version options and prints the answer
 * itself, so that the caller only has to end on true.
 */
#include "platform/ProgramInfo.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool AnswerHelpOrVersion(int argc, char** argv, const char* name, const char* version,
                         const char* help) {
    const auto asked = [&](const char* option, const char* shortOption) {
        // Starts at 1 because argv[0] is the program's name.
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], option) == 0 ||
                (shortOption != nullptr && std::strcmp(argv[i], shortOption) == 0))
                return true;
        }
        return false;
    };
    if (asked("--help", "-h")) {
        std::fputs(help, stdout);
        return true;
    }
    if (asked("--version", nullptr)) {
        std::printf("%s %s\n", name, version);
        return true;
    }
    return false;
}

}  // namespace platform
