#pragma once
// Helpers shared by the tests.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>

namespace testsupport {

// Runs the Qt event loop (so that Synchronize steps run) until pred() is true or ms pass (real
// time). Returns pred()'s last value.
bool ProcessEventsUntil(const std::function<bool()>& pred, int ms);
// Runs the Qt event loop for ms milliseconds.
void ProcessEventsFor(int ms);
// 127.0.0.1 with port (0: any free port on bind), ready for bind or connect.
sockaddr_in LoopbackAddress(uint16_t port);
// Another loopback address ("127.0.0.2") with port. Anything outside 127.0.0.0/8 gives
// 0.0.0.0, so that no test packet can leave the machine.
sockaddr_in LoopbackAddress(const std::string& address, uint16_t port);
// True when the process runs as root (namespace tests skip otherwise).
bool IsRoot();
// The full name of program in a folder of PATH, or of extraDirs (colon-separated) after them;
// empty when it is in none.
std::string FindProgram(const std::string& program, const std::string& extraDirs = "");
// Path of the tarnwick-cam program (from the TARNWICK_CAM environment variable).
std::string SimCameraProgram();
// Empty when the system resolver answers "localhost" (IPv4) with a loopback address from
// /etc/hosts alone, before a name server could be asked: nsswitch.conf names "files" first for
// hosts, and /etc/hosts gives localhost a 127.x.x.x address. Else why not, for a skip message
// ("localhost is not in /etc/hosts: ..."). Reads both files itself: no lookup is made.
std::string LocalhostSkipReason();

// A file's bytes, as they are; empty when it cannot be read.
std::string Slurp(const std::string& path);

}  // namespace testsupport
