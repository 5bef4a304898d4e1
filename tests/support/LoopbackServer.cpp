/*
 * Prepares a folder and a port for a server program, starts it as a child process and reports
 * startup trouble as text instead of throwing it. The constructor fixes the folder and port, so a
 * caller can write configuration naming them before Run starts the program. Run then polls the
 * child and the port in turn until one of them decides the outcome. Read, ReadSettled and Tail
 * look at the files the server leaves in the folder, and Run uses Tail to explain a failed start.
 * Stop works on the child alone, so the files stay readable afterwards and Run can be called again
 * on the same port.
 */
#include "support/LoopbackServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/Child.h"
#include "support/TempDir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

constexpr const char* kNobody = "nobody";
constexpr int kStartSeconds = 15;

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A port on 127.0.0.1 that was free a moment ago; 0 when none could be had.
uint16_t FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    uint16_t port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. If
    // either call fails, port stays 0, which the constructor takes as failure.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = Loopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Folders of this kind whose test process is gone (it was killed before it could remove them).
void RemoveStale(const std::string& prefix) {
    std::error_code ignored;
    const fs::path temp = fs::temp_directory_path(ignored);
    for (fs::directory_iterator it(temp, ignored), end; it != end; it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        // With the prefix "tw-web-", the entry "tw-web-4711-ab12cd" gives pid 4711 and stops at
        // the dash. An entry "tw-web-x-4711-ab12cd" of a longer kind has no digits there and is
        // left alone.
        if (name.rfind(prefix, 0) != 0) continue;
        const char* digits = name.c_str() + prefix.size();
        char* stop = nullptr;
        const long pid = std::strtol(digits, &stop, 10);
        if (stop == digits || *stop != '-' || pid <= 0) continue;
        // Signal 0 delivers nothing and only tests whether the process exists. Only ESRCH proves
        // it gone: EPERM means it runs under another user, so its folder must stay.
        if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            fs::remove_all(it->path(), ignored);
        }
    }
}

}  // namespace

LoopbackServer::LoopbackServer(const std::string& kind) : kind_(kind) {
    const std::string prefix = "tw-" + kind + "-";
    RemoveStale(prefix);
    folder_ = std::make_unique<TempDir>(prefix + std::to_string(getpid()));
    if (!folder_->Valid()) {
        folder_.reset();
        problem_ = "cannot create a temporary folder for " + kind;
        return;
    }
    port_ = FreeLoopbackPort();
    if (port_ == 0) problem_ = "no free loopback port for " + kind;
}

// Defined here, where Child and TempDir are complete types, as their unique_ptr members need.
// Members are destroyed after this body, so the server has ended before folder_ goes.
LoopbackServer::~LoopbackServer() {
    Stop();
}

const fs::path& LoopbackServer::Folder() const {
    static const fs::path none;
    return folder_ ? folder_->Path() : none;
}

// Changes the owner of the folder itself, not of files already in it; Write makes those readable
// through their mode.
bool LoopbackServer::HandToNobody(unsigned& uid, unsigned& gid) {
    uid = gid = 0;
    if (geteuid() != 0) return true;
    const passwd* user = getpwnam(kNobody);
    if (user == nullptr || chown(Folder().c_str(), user->pw_uid, user->pw_gid) != 0) {
        problem_ = std::string("cannot hand the ") + kind_ + " folder to user " + kNobody;
        return false;
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
    return true;
}

bool LoopbackServer::Write(const std::string& name, const std::string& content) const {
    if (!folder_) return false;
    const fs::path path = Folder() / name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out.flush()) return false;
    }
    // Sets the mode whatever the umask, so a server running as another user can read the file.
    return chmod(path.c_str(), 0644) == 0;
}

std::string LoopbackServer::Read(const std::string& name) const {
    if (!folder_) return "";
    std::ifstream in(Folder() / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Two equal reads in a row end the wait. A missing file reads as empty twice, so it costs one
// pause and not the whole deadline.
std::string LoopbackServer::ReadSettled(const std::string& name) const {
    const auto deadline = Steady::now() + std::chrono::seconds(3);
    std::string last = Read(name);
    while (Steady::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::string now = Read(name);
        if (now == last) break;
        last = std::move(now);
    }
    return last;
}

std::string LoopbackServer::Tail(const std::string& name, int count) const {
    std::istringstream in(Read(name));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    std::string tail;
    // Empty lines are already dropped: 6 remaining lines with a count of 4 start at index 2, and
    // fewer than 4 start at 0.
    const size_t from = lines.size() > static_cast<size_t>(count) ? lines.size() - count : 0;
    for (size_t i = from; i < lines.size(); ++i) tail += (tail.empty() ? "" : " | ") + lines[i];
    return tail;
}

// Needs a folder and a non-empty args, whose first element is the program.
std::string LoopbackServer::Run(const std::vector<std::string>& args,
                                const std::vector<std::string>& logs) {
    Stop();
    std::vector<std::string> argv;
    const std::string setpriv = FindProgram("setpriv", "");
    if (!setpriv.empty()) argv = {setpriv, "--pdeathsig", "KILL", "--"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options options;
    options.OutputFile = (Folder() / (kind_ + ".out")).string();
    child_ = std::make_unique<Child>(argv, options);
    if (!child_->Started()) {
        child_.reset();
        return "cannot start " + args.front();
    }
    auto why = [&](const std::string& what) {
        std::string said;
        for (const std::string& log : logs) {
            const std::string tail = Tail(log);
            if (!tail.empty()) said += (said.empty() ? "" : " | ") + tail;
        }
        return what + ": " + (said.empty() ? "(no message)" : said);
    };
    const auto deadline = Steady::now() + std::chrono::seconds(kStartSeconds);
    while (Steady::now() < deadline) {
        // Checked before the port, because another process listening there would make an ended
        // server look started.
        if (child_->Wait(0) >= 0) {
            const std::string problem = why(kind_ + " ended at start");
            child_.reset();
            return problem;
        }
        if (Accepts(port_)) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Put together before Stop, since a server may log more lines on SIGTERM and push the cause
    // out of the tail.
    const std::string problem =
        why(kind_ + " did not accept connections within " + std::to_string(kStartSeconds) + " s");
    Stop();
    return problem;
}

std::string LoopbackServer::FindProgram(const std::string& program, const std::string& extraDirs) {
    const char* path = std::getenv("PATH");
    const std::string dirs = std::string(path != nullptr ? path : "/usr/bin:/bin") +
                             (extraDirs.empty() ? "" : ":" + extraDirs);
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        // Empty entries are skipped: in "/bin::/opt" the second has start and end both 5, and the
        // search goes on at 6.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

void LoopbackServer::Stop() {
    if (!child_) return;
    // Asked first, so that it closes its logs; killed (by the Child) if it does not end.
    child_->Signal(SIGTERM);
    child_->Wait(3000);
    child_.reset();
}

}  // namespace testsupport
