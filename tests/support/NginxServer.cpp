/*
 * Turns a Site into an nginx.conf in the folder of server_ and runs nginx on it in the foreground.
 * The constructor and Restart both go through Start, which leaves its outcome in problem_: empty
 * means nginx is running, and Running() looks at nothing else. Restart keeps the same server_, so
 * port and folder stay while the configuration is written anew.
 */
#include "support/NginxServer.h"

#include <sstream>

namespace testsupport {

NginxServer::NginxServer(const Site& site) {
    Start(site);
}

bool NginxServer::Restart(const Site& site) {
    server_.Stop();
    Start(site);
    return Running();
}

std::string NginxServer::StreamingProxyTo(uint16_t port) {
    // HTTP/1.1 towards the back end is part of the streaming: with 1.0, nginx would still buffer a
    // chunked request body.
    return "client_max_body_size 0;\n"
           "proxy_request_buffering off;\n"
           "proxy_http_version 1.1;\n"
           "location / { proxy_pass http://127.0.0.1:" +
           std::to_string(port) + "; }\n";
}

std::string NginxServer::FindProgram() {
    return LoopbackServer::FindProgram("nginx", "/usr/sbin:/sbin:/usr/local/sbin");
}

void NginxServer::Start(const Site& site) {
    problem_.clear();
    const std::string program = FindProgram();
    if (program.empty()) {
        problem_ = "nginx is not installed (apt-get install nginx-light)";
        return;
    }
    if (!server_.Ready()) {
        problem_ = server_.Problem();
        return;
    }
    const std::string dir = server_.Folder().string();
    // With just one of the two files set, the port speaks plain HTTP.
    const bool tls = !site.CertFile.empty() && !site.KeyFile.empty();
    std::ostringstream conf;
    conf << "master_process off;\n"
         << "pid " << dir << "/nginx.pid;\n"
         << "lock_file " << dir << "/nginx.lock;\n"
         << "error_log " << dir << "/error.log notice;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "access_log " << dir << "/access.log;\n";
    // nginx creates these folders at start even if no location uses them, so they are all moved
    // away from their built-in places.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf << temp << "_temp_path " << dir << "/" << temp << ";\n";
    }
    conf << "server {\n"
         << "listen 127.0.0.1:" << server_.Port() << (tls ? " ssl" : "") << ";\n"
         << "server_name localhost;\n";
    if (tls) {
        conf << "ssl_certificate " << site.CertFile << ";\n"
             << "ssl_certificate_key " << site.KeyFile << ";\n";
    }
    conf << site.Directives << "}\n}\n";
    if (!server_.Write("nginx.conf", conf.str())) {
        problem_ = "cannot write nginx.conf";
        return;
    }
    // -e: the log of its start, before the configuration names one, is ours too.
    problem_ = server_.Run({program, "-p", dir + "/", "-c", dir + "/nginx.conf", "-e",
                            dir + "/error.log", "-g", "daemon off;"},
                           {"nginx.out", "error.log"});
}

}  // namespace testsupport
