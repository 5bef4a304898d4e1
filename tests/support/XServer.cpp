#include "support/XServer.h"

#include <signal.h>

#include <filesystem>

namespace testsupport {

XServer::XServer(const std::string& size)
    : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-nolisten", "unix",
               "-nolock", "-screen", "0", size}) {
    // -displayfd: Xvfb picks a free display number and writes it on standard output.
    if (!server_.WaitForOutput("\n", 10000)) return;
    const std::string number = server_.Output().substr(0, server_.Output().find('\n'));
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
        number_ = number;
}

void XServer::Stop() {
    server_.Signal(SIGTERM);
    if (server_.Wait(10000) != -1) return;
    server_.Signal(SIGKILL);
    server_.Wait(10000);
    if (number_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove("/tmp/.X11-unix/X" + number_, ignored);
    std::filesystem::remove("/tmp/.X" + number_ + "-lock", ignored);
}

}  // namespace testsupport
