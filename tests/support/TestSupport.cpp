#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/FakeClock.h"

namespace testsupport {

void FakeClock::Sleep(uint32_t ms) {
    now_.fetch_add(ms);
    std::this_thread::sleep_for(std::chrono::microseconds(ms > 0 ? 200 : 0));
}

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

std::string SimCameraProgram() {
    const char* p = std::getenv("TARNWICK_CAM");
    return p != nullptr ? p : "tarnwick-cam";
}

}  // namespace testsupport
