#pragma once
// Debian's squid as a keep-alive HTTP proxy on a free loopback port, for tests that go through a
// real proxy. It runs in the foreground (-N) with a configuration of its own in a temporary
// folder: no cache on disk, nothing cached, persistent client and server connections, access for
// loopback clients only, logs and pid file in that folder. Started as root it drops to the
// unprivileged user "nobody". It runs under a service name of its own (squid -n), unique per
// process and proxy, so that its shared memory segments (/dev/shm/<name>-*) neither meet a
// system squid's or another test's nor block the system squid's next start. It is killed (by
// its process id), and its folder and segments removed, when the object goes; also when the
// test process is interrupted (support/Interrupt.h), and what a killed earlier run left is
// removed at the next start.
#include <memory>
#include <string>

#include "support/Interrupt.h"

namespace testsupport {

class Child;
class TempDir;

class SquidProxy {
  public:
    // Starts squid and waits (up to 20 s) until its port accepts connections.
    SquidProxy();
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Whether it runs and accepts connections; otherwise Problem() says why, for a skip message.
    bool Running() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    int Port() const { return port_; }
    // "http://127.0.0.1:<port>", as http_proxy takes it.
    std::string Url() const;
    // The access log so far: one line per request the proxy has handled.
    std::string AccessLog() const;

    // The squid program (PATH, then the sbin folders); empty when it is not installed.
    static std::string FindProgram();

  private:
    void Start();
    void Stop();
    std::string Diagnostics() const;

    std::unique_ptr<TempDir> dir_;
    std::string service_;  // squid -n: letters and digits only
    OnInterrupt undoSegments_;
    std::string problem_;
    int port_ = 0;
    std::unique_ptr<Child> squid_;
};

}  // namespace testsupport
