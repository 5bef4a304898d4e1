#pragma once
// Debian's Apache httpd on a free loopback port, for tests that reach a camera through it (a
// reverse proxy asking for Digest credentials, TLS). It runs in the foreground as one process
// (-DFOREGROUND -DONE_PROCESS: its worker threads in that process, nothing else to reap), with
// a configuration of its own in a folder of its own (support/LoopbackServer.h): ServerRoot, pid
// file, mutexes, runtime files and logs there, never the system's /var/log or /run. Started as
// root it works as user nobody, which the folder is handed to. Modules are loaded from
// /usr/lib/apache2/modules.
//
// Its access log has one line per request: client, request line, status and the scheme of the
// request's Authorization header ("Basic", "Digest"; "-" without one), never the credentials.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/LoopbackServer.h"

namespace testsupport {

class ApacheServer {
  public:
    struct Site {
        // Both set: the port speaks TLS with this certificate (chain) and key, PEM files.
        std::string CertFile = {};
        std::string KeyFile = {};
        // Modules beyond the ones always loaded (the event MPM, authz_core, authn_core,
        // setenvif; ssl with a certificate), by name: "proxy", "proxy_http", "auth_digest".
        std::vector<std::string> Modules = {};
        // Files written into the server's folder before it starts: {name, content}.
        std::vector<std::pair<std::string, std::string>> Files = {};
        // Directives of the main server; "@DIR@" stands for the server's folder.
        std::string Directives = {};
    };

    explicit ApacheServer(const Site& site);
    ~ApacheServer() = default;
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    bool Running() const { return problem_.empty(); }
    const std::string& Problem() const { return problem_; }
    uint16_t Port() const { return server_.Port(); }
    // The access log so far, once the lines of the answers just given are in.
    std::string AccessLog() const { return server_.ReadSettled("access.log"); }
    std::string ErrorLog() const { return server_.Read("error.log"); }

    // One line of an htdigest file (AuthUserFile of AuthType Digest), newline included.
    static std::string DigestUser(const std::string& user, const std::string& realm,
                                  const std::string& password);

    // The apache2 program (PATH, then the sbin folders); empty when it is not installed.
    static std::string FindProgram();

  private:
    LoopbackServer server_{"apache"};
    std::string problem_;
};

}  // namespace testsupport
