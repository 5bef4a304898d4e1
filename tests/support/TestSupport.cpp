#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {

bool ProcessEventsUntil(const std::function<bool()>& pred, int ms) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() >= ms) return pred();
        if (QCoreApplication::instance() != nullptr) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void ProcessEventsFor(int ms) {
    ProcessEventsUntil([] { return false; }, ms);
}

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

sockaddr_in LoopbackAddress(const std::string& address, uint16_t port) {
    sockaddr_in a = LoopbackAddress(port);
    in_addr parsed{};
    const bool loopback =
        inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
    a.sin_addr.s_addr = loopback ? parsed.s_addr : htonl(INADDR_ANY);
    return a;
}

bool IsRoot() {
    return geteuid() == 0;
}

std::string FindProgram(const std::string& program, const std::string& extraDirs) {
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") +
                             (extraDirs.empty() ? "" : ":" + extraDirs);
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

std::string SimCameraProgram() {
    const char* p = std::getenv("TARNWICK_CAM");
    return p != nullptr ? p : "tarnwick-cam";
}

std::string LocalhostSkipReason() {
    // Without nsswitch.conf the C library asks DNS before the hosts file.
    std::ifstream nss("/etc/nsswitch.conf");
    if (!nss)
        return "localhost is not looked up in /etc/hosts first: there is no /etc/nsswitch.conf";
    std::string sources;
    for (std::string line; std::getline(nss, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string key;
        if (words >> key && key == "hosts:") std::getline(words, sources);
    }
    std::istringstream first(sources);
    std::string source;
    first >> source;
    if (source != "files") {
        return "localhost is not looked up in /etc/hosts first (nsswitch.conf: hosts:" + sources +
               "): a lookup could ask a name server";
    }
    std::ifstream hosts("/etc/hosts");
    if (!hosts) return "localhost is not in /etc/hosts: there is no /etc/hosts";
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        in_addr ip{};
        if (!(words >> address) || inet_pton(AF_INET, address.c_str(), &ip) != 1 ||
            (ntohl(ip.s_addr) >> 24) != 127) {
            continue;
        }
        for (std::string name; words >> name;) {
            if (strcasecmp(name.c_str(), "localhost") == 0) return "";
        }
    }
    return "localhost is not in /etc/hosts: no line gives it a 127.x.x.x address, so a lookup "
           "would ask a name server";
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace testsupport
