#include "support/SquidProxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

namespace testsupport {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "nobody";

// A port on 127.0.0.1 that was free a moment ago.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr = LoopbackAddress(0);
    socklen_t len = sizeof addr;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr = LoopbackAddress(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string SquidProxy::FindProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs =
        std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/squid";
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

SquidProxy::SquidProxy() {
    Start();
    if (!problem_.empty()) Stop();
}

SquidProxy::~SquidProxy() {
    Stop();
}

std::string SquidProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string SquidProxy::AccessLog() const {
    return dir_.empty() ? "" : ReadText(fs::path(dir_) / "access.log");
}

void SquidProxy::Start() {
    const std::string program = FindProgram();
    if (program.empty()) {
        problem_ = "squid is not installed (apt-get install squid)";
        return;
    }
    char pattern[] = "/tmp/tw-squid-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        problem_ = "cannot create a temporary folder for squid";
        return;
    }
    dir_ = pattern;
    // Started as root, squid works as kUser from early on: the folder must be its own.
    if (geteuid() == 0) {
        const passwd* user = getpwnam(kUser);
        if (user == nullptr || chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) {
            problem_ = std::string("cannot hand the squid folder to user ") + kUser;
            return;
        }
    }
    port_ = FreePort();
    if (port_ == 0) {
        problem_ = "no free loopback port for squid";
        return;
    }

    const fs::path dir(dir_);
    const fs::path conf = dir / "squid.conf";
    {
        std::ofstream out(conf);
        out << "http_port 127.0.0.1:" << port_ << "\n"
            << "http_access allow localhost\n"
            << "http_access deny all\n"
            << "cache deny all\n"
            << "cache_mem 8 MB\n"
            << "memory_cache_shared off\n"
            << "client_persistent_connections on\n"
            << "server_persistent_connections on\n"
            << "cache_effective_user " << kUser << "\n"
            << "pid_filename " << (dir / "squid.pid").string() << "\n"
            << "cache_log " << (dir / "cache.log").string() << "\n"
            << "access_log stdio:" << (dir / "access.log").string() << "\n"
            << "cache_store_log none\n"
            << "netdb_filename none\n"
            << "coredump_dir " << dir_ << "\n"
            << "logfile_rotate 0\n"
            << "visible_hostname tarnwick-test\n"
            // Only loopback: a name lookup, should one happen, goes nowhere else.
            << "dns_nameservers 127.0.0.1\n"
            << "icp_port 0\n"
            << "htcp_port 0\n"
            << "pinger_enable off\n"
            << "max_filedescriptors 1024\n"
            << "shutdown_lifetime 0 seconds\n";
        if (!out) {
            problem_ = "cannot write squid.conf";
            return;
        }
    }
    chmod(conf.c_str(), 0644);

    const std::string confText = conf.string();
    const std::string outText = (dir / "squid.out").string();
    char* argv[] = {const_cast<char*>("squid"), const_cast<char*>("-N"), const_cast<char*>("-f"),
                    const_cast<char*>(confText.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        pid_ = -1;
        problem_ = "cannot start " + program;
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            problem_ = "squid ended at start: " + Diagnostics();
            return;
        }
        if (Accepts(port_)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "squid did not accept connections within 20 s: " + Diagnostics();
}

// The lines of squid's own output and log that say what went wrong.
std::string SquidProxy::Diagnostics() const {
    std::string found;
    for (const char* name : {"squid.out", "cache.log"}) {
        std::istringstream lines(ReadText(fs::path(dir_) / name));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.find("FATAL") != std::string::npos ||
                line.find("ERROR") != std::string::npos) {
                found += (found.empty() ? "" : " | ") + line;
            }
        }
    }
    return found.empty() ? "(no message; see squid.out and cache.log)" : found;
}

void SquidProxy::Stop() {
    if (pid_ > 0) {
        // Nothing of it is worth a graceful shutdown, which takes squid a second or two.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
        dir_.clear();
    }
}

}  // namespace testsupport
