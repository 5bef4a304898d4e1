/*
 * Reads one line from standard input, prompting and hiding what is typed only when that is a
 * terminal.
 */
#include "cli/Secrets.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace cli {

std::string ReadSecretLine() {
    termios saved{};
    const bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Password: ", stderr);
    }
    std::string line;
    std::getline(std::cin, line);
    if (terminal) {
        // Must run on a failed read too, or the shell would stay without echo.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fputs("\n", stderr);
    }
    // Drops the CR of a CR LF line end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace cli
