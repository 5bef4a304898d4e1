/*
 * Builds an httpd configuration from a Site and runs Apache on it through a LoopbackServer, which
 * supplies the folder and the port. The constructor does all the work in a fixed order: find the
 * program, hand over the folder, write the site's files, write httpd.conf, run. The first step
 * that fails leaves its reason in problem_ and ends the constructor, so Running() is simply the
 * test for an empty problem_.
 */
#include "support/ApacheServer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace testsupport {
namespace {

constexpr const char* kModules = "/usr/lib/apache2/modules";

// The search goes on behind each inserted text, so a replacement that itself contains from is not
// replaced again. from must not be empty, as an empty string is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

}  // namespace

std::string ApacheServer::FindProgram() {
    return LoopbackServer::FindProgram("apache2", "/usr/sbin:/sbin:/usr/local/sbin");
}

std::string ApacheServer::DigestUser(const std::string& user, const std::string& realm,
                                     const std::string& password) {
    const std::string text = user + ":" + realm + ":" + password;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // MD5 gives 16 bytes, hence 32 hex digits below; "%02x" keeps a leading zero, so byte 10
    // becomes "0a".
    EVP_Digest(text.data(), text.size(), hash, &length, EVP_md5(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", hash[i]);
        hex += pair;
    }
    return user + ":" + realm + ":" + hex + "\n";
}

ApacheServer::ApacheServer(const Site& site) {
    const std::string program = FindProgram();
    if (program.empty()) {
        problem_ = "Apache httpd is not installed (apt-get install apache2)";
        return;
    }
    unsigned uid = 0;
    unsigned gid = 0;
    if (!server_.Ready() || !server_.HandToNobody(uid, gid)) {
        problem_ = server_.Problem();
        return;
    }
    const std::string dir = server_.Folder().string();
    for (const auto& [name, content] : site.Files) {
        if (!server_.Write(name, content)) {
            problem_ = "cannot write " + name + " for Apache";
            return;
        }
    }
    const bool tls = !site.CertFile.empty() && !site.KeyFile.empty();
    std::vector<std::string> modules = {"mpm_event", "authz_core", "authn_core", "setenvif"};
    if (tls) modules.push_back("ssl");
    for (const std::string& m : site.Modules) {
        // A site may name a module that is already listed; it still gets one LoadModule line. The
        // name fills both halves of that line: "proxy" gives proxy_module and mod_proxy.so.
        if (std::find(modules.begin(), modules.end(), m) == modules.end()) modules.push_back(m);
    }

    std::ostringstream conf;
    conf << "ServerRoot " << dir << "\n"
         << "ServerName localhost\n"
         << "DocumentRoot " << dir << "\n"
         << "PidFile " << dir << "/httpd.pid\n"
         << "DefaultRuntimeDir " << dir << "\n"
         << "Mutex file:" << dir << " default\n"
         << "ErrorLog " << dir << "/error.log\n"
         << "LogLevel notice\n"
         << "Listen 127.0.0.1:" << server_.Port() << "\n";
    // Only a server started as root can change its user; "#" marks a numeric id.
    if (geteuid() == 0) conf << "User #" << uid << "\nGroup #" << gid << "\n";
    for (const std::string& m : modules) {
        conf << "LoadModule " << m << "_module " << kModules << "/mod_" << m << ".so\n";
    }
    // The scheme alone: the first word of the header.
    conf << "SetEnvIf Authorization \"^([A-Za-z0-9-]+)\" TW_AUTH_SCHEME=$1\n"
         << "LogFormat \"%h \\\"%r\\\" %>s %{TW_AUTH_SCHEME}e\" scheme\n"
         << "CustomLog " << dir << "/access.log scheme\n";
    if (tls) {
        conf << "SSLEngine on\n"
             << "SSLCertificateFile " << site.CertFile << "\n"
             << "SSLCertificateKeyFile " << site.KeyFile << "\n"
             << "SSLSessionCache none\n";
    }
    // These come after the LoadModule lines, so they can use directives of the site's own modules.
    conf << Replace(site.Directives, "@DIR@", dir) << "\n";
    if (!server_.Write("httpd.conf", conf.str())) {
        problem_ = "cannot write httpd.conf";
        return;
    }
    problem_ = server_.Run({program, "-f", dir + "/httpd.conf", "-DFOREGROUND", "-DONE_PROCESS"},
                           {"apache.out", "error.log"});
}

}  // namespace testsupport
