#include "camera/KnownCameras.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace camera {
namespace {

struct Line {
    std::string key;
    std::string fingerprint;
};

std::vector<Line> ReadLines(const std::filesystem::path& file, std::string& raw) {
    std::vector<Line> lines;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    raw = all.str();
    std::istringstream text(raw);
    std::string line;
    while (std::getline(text, line)) {
        std::istringstream fields(line);
        Line l;
        if (fields >> l.key >> l.fingerprint && l.key[0] != '#') lines.push_back(l);
    }
    return lines;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Replaces file with text: a reader sees the old file or the new one, never a part.
bool Replace(const std::filesystem::path& file, const std::string& text) {
    std::string temp = file.string() + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    const bool written = WriteAll(fd, text) && fsync(fd) == 0;
    const bool closed = close(fd) == 0;
    if (!written || !closed || rename(temp.c_str(), file.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    const int dir = open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// Holds an exclusive lock on "<file>.lock" while it lives.
class FileLock {
  public:
    explicit FileLock(const std::filesystem::path& file) {
        const std::string name = file.string() + ".lock";
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace

KnownCameras::KnownCameras(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path KnownCameras::DefaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::filesystem::path(state) / "tarnwick" / "known_cameras";
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return {};
    return std::filesystem::path(home) / ".local" / "state" / "tarnwick" / "known_cameras";
}

std::optional<std::string> KnownCameras::Find(const std::string& hostPort) const {
    std::string raw;
    for (const Line& l : ReadLines(file_, raw)) {
        if (l.key == hostPort) return l.fingerprint;
    }
    return std::nullopt;
}

KnownCameras::Verdict KnownCameras::Check(const std::string& hostPort,
                                          const std::string& fingerprint, bool refuseFirstContact) {
    Verdict v;
    if (fingerprint.empty() || hostPort.find_first_of(" \t\r\n") != std::string::npos) {
        v.Error = "Certificate cannot be recorded";
        return v;
    }
    std::error_code ec;
    if (!file_.parent_path().empty()) std::filesystem::create_directories(file_.parent_path(), ec);
    FileLock lock(file_);
    if (!lock.Held()) {
        v.Error = "Cannot lock " + file_.string() + ".lock: " + std::strerror(errno);
        return v;
    }
    std::string raw;
    for (const Line& l : ReadLines(file_, raw)) {
        if (l.key != hostPort) continue;
        if (l.fingerprint == fingerprint) {
            v.Trusted = true;
        } else {
            v.Error = "Certificate changed (was " + l.fingerprint + ", now " + fingerprint + ")";
        }
        return v;
    }
    if (refuseFirstContact) {
        v.Error = "Certificate unknown (" + fingerprint + "), and first contacts are refused";
        return v;
    }
    if (!raw.empty() && raw.back() != '\n') raw += '\n';
    raw += hostPort + " " + fingerprint + "\n";
    if (!Replace(file_, raw)) {
        v.Error = "Cannot write " + file_.string() + ": " + std::strerror(errno);
        return v;
    }
    v.Trusted = true;
    v.FirstContact = true;
    return v;
}

}  // namespace camera
