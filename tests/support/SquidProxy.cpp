/*
 * Runs squid in the foreground on a configuration written for it, and clears away what it leaves
 * in shared memory and the temporary folder. Start works through its steps and stops at the first
 * that fails, with the reason in problem_; an empty problem_ means the port accepted a connection.
 * Process ids built into the service and folder names let RemoveStale tell leftovers of ended test
 * processes from those of running ones. Stop undoes whatever part of Start was reached.
 */
#include "support/SquidProxy.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Child.h"
#include "support/FakePeer.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace testsupport {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "nobody";
// Where shm_open puts squid's segments.
constexpr const char* kShm = "/dev/shm";
// Service names are "twsquid<pid>x<n>", folders "tw-squid-<pid>-XXXXXX".
constexpr const char* kServicePrefix = "twsquid";
constexpr const char* kFolderPrefix = "tw-squid-";

// The process id that follows prefix at the start of name (ended by 'x' or '-'), or 0.
pid_t OwnerOf(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0) return 0;
    const char* digits = name.c_str() + prefix.size();
    char* end = nullptr;
    const long pid = std::strtol(digits, &end, 10);
    // "twsquid412x0" and "tw-squid-412-ab12cd" both give 412, each with its own prefix. A name
    // with no digits after the prefix, or with another character after them, gives 0 and so is
    // left alone.
    return end != digits && (*end == 'x' || *end == '-') && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool Gone(pid_t pid) {
    // Signal 0 just asks whether the process exists. Failing with EPERM means it does, under
    // another user, so ESRCH alone counts as gone.
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// Segments and folders of squids whose test process was killed before it could remove them.
void RemoveStale() {
    std::error_code ignored;
    const fs::path temp = fs::temp_directory_path(ignored);
    for (const auto& [folder, prefix] : {std::pair{fs::path(kShm), std::string(kServicePrefix)},
                                         std::pair{temp, std::string(kFolderPrefix)}}) {
        // With an error code instead of exceptions, a folder that cannot be read gives the end
        // iterator, and the loop is skipped.
        for (fs::directory_iterator it(folder, ignored), end; it != end; it.increment(ignored)) {
            if (Gone(OwnerOf(it->path().filename().string(), prefix))) {
                fs::remove_all(it->path(), ignored);
            }
        }
    }
}

void RemoveSegments(const std::string& service) {
    std::error_code ignored;
    for (fs::directory_iterator it(kShm, ignored), end; it != end; it.increment(ignored)) {
        // The "-" closes the service name: without it, "twsquid412x1" would also match the
        // segments of "twsquid412x10".
        if (it->path().filename().string().rfind(service + "-", 0) == 0) {
            fs::remove(it->path(), ignored);
        }
    }
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string SquidProxy::FindProgram() {
    return testsupport::FindProgram("squid", "/usr/sbin:/sbin:/usr/local/sbin");
}

SquidProxy::SquidProxy() {
    Start();
    // A failed start is cleaned up at once. problem_ survives Stop, and any log lines in it were
    // copied before the folder goes.
    if (!problem_.empty()) Stop();
}

SquidProxy::~SquidProxy() {
    Stop();
}

std::string SquidProxy::Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string SquidProxy::AccessLog() const {
    // After a failed start there is no folder, and the log reads as empty.
    return dir_ ? ReadText(dir_->Path() / "access.log") : "";
}

void SquidProxy::Start() {
    const std::string program = FindProgram();
    if (program.empty()) {
        problem_ = "squid is not installed (apt-get install squid)";
        return;
    }
    RemoveStale();
    static std::atomic<int> started{0};
    // The counter tells apart several proxies of one process: process 412 gets "twsquid412x0",
    // then "twsquid412x1".
    service_ = kServicePrefix + std::to_string(getpid()) + "x" + std::to_string(started++);
    // An earlier process of the same id may have left segments of this name.
    RemoveSegments(service_);
    // Registered before squid starts, so that an interrupt at any later point finds the segments
    // covered.
    undoSegments_ = OnInterrupt::RemoveMatching(kShm, service_ + "-");
    dir_ = std::make_unique<TempDir>(kFolderPrefix + std::to_string(getpid()));
    if (!dir_->Valid()) {
        problem_ = "cannot create a temporary folder for squid";
        return;
    }
    const fs::path dir = dir_->Path();
    // Started as root, squid works as kUser from early on: the folder must be its own.
    if (geteuid() == 0) {
        const passwd* user = getpwnam(kUser);
        if (user == nullptr || chown(dir.c_str(), user->pw_uid, user->pw_gid) != 0) {
            problem_ = std::string("cannot hand the squid folder to user ") + kUser;
            return;
        }
    }
    port_ = FreePort();
    if (port_ == 0) {
        problem_ = "no free loopback port for squid";
        return;
    }

    const fs::path conf = dir / "squid.conf";
    {
        // The block closes the file, which puts its text on disk before squid reads it. In it, the
        // order of the http_access lines counts: squid takes the first that matches, so "deny all"
        // has to follow the allow.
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
            << "coredump_dir " << dir.string() << "\n"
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
    // Readable whatever the umask: when the test runs as root the file is root's, while squid
    // works as kUser.
    chmod(conf.c_str(), 0644);

    Child::Options options;
    options.OutputFile = (dir / "squid.out").string();
    squid_ = std::make_unique<Child>(
        std::vector<std::string>{program, "-N", "-n", service_, "-f", conf.string()}, options);
    if (!squid_->Started()) {
        problem_ = "cannot start " + program;
        return;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Asked before the port is tried, so a squid that ended, over a bad configuration for
        // example, is reported at once with its messages and not after the full 20 s.
        if (squid_->Wait(0) >= 0) {
            problem_ = "squid ended at start: " + Diagnostics();
            return;
        }
        if (AcceptsConnections(static_cast<uint16_t>(port_))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    problem_ = "squid did not accept connections within 20 s: " + Diagnostics();
}

// The lines of squid's own output and log that say what went wrong.
std::string SquidProxy::Diagnostics() const {
    // Needs dir_, so Start calls it before Stop removes the folder. Matching lines of both files
    // are joined by " | " into one line that fits a skip message.
    std::string found;
    for (const char* name : {"squid.out", "cache.log"}) {
        std::istringstream lines(ReadText(dir_->Path() / name));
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
    // Killed, not shut down: nothing of it is worth the second or two squid takes for that. A
    // killed squid leaves its segments behind.
    squid_.reset();
    // Comes after the kill, when squid can make no more segments, and before Forget, so that an
    // interrupt in between still has them removed. service_ is empty if Start ended before naming
    // it; the search would then be for names starting with a bare "-".
    if (!service_.empty()) RemoveSegments(service_);
    undoSegments_.Forget();
    dir_.reset();
}

}  // namespace testsupport
