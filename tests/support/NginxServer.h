#pragma once
// Debian's nginx on a free loopback port, for tests that reach a camera through the server
// people put in front of one (TLS termination, a reverse proxy). It runs as one process in the
// foreground (master_process off: nothing else to reap; started as root it stays root, needing
// no other user's rights), with a configuration of its own in a folder of its own
// (support/LoopbackServer.h): pid file, temporary body folders and logs there, never the
// system's /var/log, /var/lib/nginx or /run.
#include <cstdint>
#include <string>

#include "support/LoopbackServer.h"

namespace testsupport {

class NginxServer {
  public:
    struct Site {
        // Both set: the port speaks TLS with this certificate (chain) and key, PEM files.
        std::string CertFile = {};
        std::string KeyFile = {};
        // Directives inside the server block (locations, proxy settings).
        std::string Directives = {};
    };

    // Starts nginx serving site and waits until its port accepts connections.
    explicit NginxServer(const Site& site);
    ~NginxServer() = default;
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // Stops it and starts it again on the same port with another site (another certificate).
    // False (Problem() set) when it does not come back.
    bool Restart(const Site& site);

    // Whether it runs and accepts connections; otherwise Problem() says why, for a skip message.
    bool Running() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    uint16_t Port() const { return server_.Port(); }
    // The access log so far, once the lines of the answers just given are in (nginx's combined
    // format), one line per request answered.
    std::string AccessLog() const { return server_.ReadSettled("access.log"); }
    std::string ErrorLog() const { return server_.Read("error.log"); }

    // A reverse proxy to a plain HTTP server on 127.0.0.1:port that streams request bodies of
    // any size as they come (no buffering, no size limit), as a firmware upload needs.
    static std::string StreamingProxyTo(uint16_t port);

    // The nginx program (PATH, then the sbin folders); empty when it is not installed.
    static std::string FindProgram();

  private:
    void Start(const Site& site);

    LoopbackServer server_{"nginx"};
    std::string problem_;
};

}  // namespace testsupport
