#include "camera/KnownCameras.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "net/Tls.h"

namespace camera {
namespace {

struct Line {
    std::string key;
    std::string fingerprint;
};

// The file's size limit: a line is under 200 bytes, so this holds tens of thousands of cameras.
constexpr off_t kMaxFileSize = 16 << 20;
constexpr size_t kMaxLine = 1024;

bool Blank(char c) {
    return c == ' ' || c == '\t';
}

// Empty when key is "host:port" with a port from 1 to 65535 and a host of printable bytes.
bool GoodKey(std::string_view key) {
    const size_t colon = key.rfind(':');
    if (colon == 0 || colon == std::string_view::npos || colon + 1 == key.size() ||
        key.size() - colon > 6) {
        return false;
    }
    unsigned port = 0;
    for (const char c : key.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    return port >= 1 && port <= 65535;
}

// Reads file whole into raw, its status into st: true when the file is missing (st zeroed) or
// a regular file within kMaxFileSize; false with why (naming the file) otherwise. Never waits
// on a FIFO.
bool ReadRaw(const std::filesystem::path& file, std::string& raw, struct stat& st,
             std::string& error) {
    raw.clear();
    st = {};
    const std::string name = file.string();
    const int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = "cannot read " + name + ": " + std::strerror(errno);
        return false;
    }
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        error = "cannot read " + name + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        ok = false;
    } else if (st.st_size > kMaxFileSize) {
        error = name + " is larger than 16 MiB: not a known_cameras file";
        ok = false;
    }
    char buffer[65536];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = "cannot read " + name + ": " + std::strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        raw.append(buffer, static_cast<size_t>(n));
        if (raw.size() > static_cast<size_t>(kMaxFileSize)) {
            error = name + " is larger than 16 MiB: not a known_cameras file";
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// Parses the "host:port FINGERPRINT" lines of text ('#' comments and blank lines skipped),
// numbered from number on, into lines: false with why (naming the file and line) when one is
// not such a line. number ends past the last line.
bool ParseLines(const std::string& name, std::string_view text, size_t& number,
                std::vector<Line>& lines, std::string& error) {
    for (; !text.empty(); ++number) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::string where = name + ", line " + std::to_string(number) + ": ";
        if (line.size() > kMaxLine) {
            error = where + "longer than " + std::to_string(kMaxLine) + " bytes";
            return false;
        }
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 && c != '\t') || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) {
                error = where + "control characters (not a known_cameras file)";
                return false;
            }
        }
        while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        size_t gap = 0;
        while (gap < line.size() && !Blank(line[gap])) ++gap;
        size_t second = gap;
        while (second < line.size() && Blank(line[second])) ++second;
        Line l;
        l.key = line.substr(0, gap);
        l.fingerprint = line.substr(second);
        if (!GoodKey(l.key) || l.fingerprint.empty() ||
            net::NormalFingerprint(l.fingerprint) != l.fingerprint) {
            error = where + "not \"host:port FINGERPRINT\"";
            return false;
        }
        lines.push_back(std::move(l));
    }
    return true;
}

// Reads the lines of file: true when the file is missing or every line is one; false with why
// otherwise. Never reads more than kMaxFileSize.
bool ReadLines(const std::filesystem::path& file, std::vector<Line>& lines, std::string& raw,
               std::string& error) {
    lines.clear();
    struct stat st {};
    if (!ReadRaw(file, raw, st, error)) return false;
    size_t number = 1;
    return ParseLines(file.string(), raw, number, lines, error);
}

// Empty when path is missing, or the user's own and written by nobody else; why not otherwise.
// A file or folder others can write lets them plant a certificate, as ssh holds of a home.
std::string CheckOwnership(const std::filesystem::path& path, bool folder) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? std::string()
                               : "cannot check " + path.string() + ": " + std::strerror(errno);
    }
    if (folder && !S_ISDIR(st.st_mode)) return path.string() + " is not a folder";
    if (!folder && !S_ISREG(st.st_mode)) return path.string() + " is not a regular file";
    if (st.st_uid != geteuid()) {
        return path.string() + " belongs to user " + std::to_string(st.st_uid) +
               ", not to you: its trust is not yours";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return path.string() + " may be written by others than you: chmod go-w " + path.string();
    }
    return {};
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

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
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

// Makes the missing folders of dir, each for its owner alone; one that exists is left as it is.
void MakePrivateFolders(const std::filesystem::path& dir) {
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        mkdir(path.c_str(), 0700);
    }
}

}  // namespace

std::shared_ptr<net::TlsClientContext> TlsTrust::ContextHolder::Get(
    const std::string& caFile) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (context_ != nullptr && context_->CaFile() == caFile) return context_;
    auto context = std::make_shared<net::TlsClientContext>(caFile);
    if (context->Valid()) context_ = context;
    return context;
}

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

std::string KnownCameras::Problem() const {
    const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
    std::string why = CheckOwnership(folder, true);
    if (why.empty()) why = CheckOwnership(file_, false);
    if (!why.empty()) return why;
    std::vector<Line> lines;
    std::string raw;
    ReadLines(file_, lines, raw, why);
    return why;
}

std::optional<std::string> KnownCameras::Find(const std::string& hostPort) const {
    std::vector<Line> lines;
    std::string raw;
    std::string error;
    if (!ReadLines(file_, lines, raw, error)) return std::nullopt;
    for (const Line& l : lines) {
        if (l.key == hostPort) return l.fingerprint;
    }
    return std::nullopt;
}

bool KnownCameras::Current(const struct stat& st) const {
    const Snapshot& s = snapshot_;
    if (!s.Loaded || st.st_ino != s.Inode || st.st_dev != s.Device || st.st_size != s.Size ||
        !SameTime(st.st_mtim, s.Modified) || !SameTime(st.st_ctim, s.Changed)) {
        return false;
    }
    // A write within the file system's timestamp granularity of the read could leave the same
    // status: trusted only once the file is older than the read by a margin.
    constexpr long kMarginNs = 200'000'000;
    const auto ns = [](const timespec& t) {
        return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    return ns(st.st_mtim) + kMarginNs < ns(s.ReadAt) && ns(st.st_ctim) + kMarginNs < ns(s.ReadAt);
}

bool KnownCameras::Load(std::string& error) {
    Snapshot& s = snapshot_;
    timespec readAt{};
    clock_gettime(CLOCK_REALTIME, &readAt);
    std::string raw;
    struct stat st {};
    const bool read = ReadRaw(file_, raw, st, error);
    if (read) {
        // Appended to since: only the new lines are parsed.
        const bool appended = s.Loaded && st.st_ino == s.Inode && st.st_dev == s.Device &&
                              raw.size() >= s.Raw.size() &&
                              (s.Raw.empty() || s.Raw.back() == '\n') &&
                              raw.compare(0, s.Raw.size(), s.Raw) == 0;
        std::vector<Line> lines;
        size_t number = appended ? s.NextLine : 1;
        const std::string_view text(raw);
        if (ParseLines(file_.string(), text.substr(appended ? s.Raw.size() : 0), number, lines,
                       error)) {
            if (!appended) s.Entries.clear();
            // The first line of a camera decides, as ever.
            for (Line& l : lines) s.Entries.emplace(std::move(l.key), std::move(l.fingerprint));
            s.Loaded = true;
            s.Device = st.st_dev;
            s.Inode = st.st_ino;
            s.Size = st.st_size;
            s.Modified = st.st_mtim;
            s.Changed = st.st_ctim;
            s.ReadAt = readAt;
            s.Raw = std::move(raw);
            s.NextLine = number;
            return true;
        }
    }
    s = Snapshot();
    return false;
}

bool KnownCameras::Append(const std::string& hostPort, const std::string& fingerprint,
                          int& syncFd) {
    Snapshot& s = snapshot_;
    // A last line left without its newline is ended first.
    std::string text = !s.Raw.empty() && s.Raw.back() != '\n' ? "\n" : "";
    text += hostPort;
    text += ' ';
    text += fingerprint;
    text += '\n';
    const bool created = s.Inode == 0;
    const int fd = open(file_.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, text) &&
              (!created || fsync(fd) == 0) && fstat(fd, &st) == 0;
    const int saved = errno;
    if (ok && !created) {
        syncFd = fd;
    } else {
        ok = close(fd) == 0 && ok;
    }
    if (!ok) {
        // What went in part is read back, or found wrong, by the next Load.
        s = Snapshot();
        errno = saved;
        return false;
    }
    if (created) {
        const int dir = open(file_.parent_path().empty() ? "." : file_.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
    }
    s.Raw += text;
    ++s.NextLine;
    s.Entries.emplace(hostPort, fingerprint);
    s.Device = st.st_dev;
    s.Inode = st.st_ino;
    s.Size = st.st_size;
    s.Modified = st.st_mtim;
    s.Changed = st.st_ctim;
    return true;
}

KnownCameras::Verdict KnownCameras::Check(const std::string& hostPort,
                                          const std::string& fingerprint, bool refuseFirstContact) {
    Verdict v;
    if (fingerprint.empty() || hostPort.find_first_of(" \t\r\n") != std::string::npos) {
        v.Error = "Certificate cannot be recorded";
        return v;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    if (!snapshot_.Loaded) MakePrivateFolders(file_.parent_path());
    const std::filesystem::path folder = file_.parent_path().empty() ? "." : file_.parent_path();
    v.Error = CheckOwnership(folder, true);
    if (v.Error.empty()) v.Error = CheckOwnership(file_, false);
    if (!v.Error.empty()) {
        snapshot_ = Snapshot();
        return v;
    }
    // Judged from what was read while the file stays as it was; under the lock otherwise, and
    // for a camera to be stored.
    auto judge = [&] {
        const auto found = snapshot_.Entries.find(hostPort);
        if (found == snapshot_.Entries.end()) {
            if (refuseFirstContact) {
                v.Error =
                    "Certificate unknown (" + fingerprint + "), and first contacts are refused";
                return true;
            }
            return false;
        }
        if (found->second == fingerprint) {
            v.Trusted = true;
        } else {
            v.Changed = true;
            v.Error = "Certificate changed (was " + found->second + ", now " + fingerprint + ")";
        }
        return true;
    };
    struct stat st {};
    const bool present = stat(file_.c_str(), &st) == 0;
    if ((present || errno == ENOENT) &&
        (present ? Current(st) : snapshot_.Loaded && snapshot_.Inode == 0) && judge()) {
        return v;
    }
    std::optional<FileLock> lock;
    lock.emplace(file_);
    if (!lock->Held()) {
        v.Error = "Cannot lock " + file_.string() + ".lock: " + std::strerror(errno);
        return v;
    }
    if (!Load(v.Error)) return v;
    if (judge()) return v;
    int syncFd = -1;
    if (!Append(hostPort, fingerprint, syncFd)) {
        v.Error = "Cannot write " + file_.string() + ": " + std::strerror(errno);
        return v;
    }
    // The line is on disk before the camera counts as stored; the wait for the disk holds
    // neither lock, so that the first contacts of parallel jobs share the disk's flushes.
    lock.reset();
    guard.unlock();
    if (syncFd >= 0) {
        const bool synced = fdatasync(syncFd) == 0;
        const int error = errno;
        close(syncFd);
        if (!synced) {
            v.Error = "Cannot write " + file_.string() + ": " + std::strerror(error);
            return v;
        }
    }
    v.Trusted = true;
    v.FirstContact = true;
    return v;
}

}  // namespace camera
