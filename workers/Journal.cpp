#include "workers/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

namespace journal {
namespace {

constexpr std::pair<Event, const char*> kEvents[] = {
    {Event::Started, "started"},
    {Event::Sent, "sent"},
    {Event::Outcome, "outcome"},
};

std::string Reason(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Writes all of text; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Makes a new file's name durable: its folder's entry is flushed too.
void SyncFolder(const std::string& path) {
    // Built once, not assigned: GCC 12 at -O3 takes assigning "." for an overlapping copy.
    const std::string parent = std::filesystem::path(path).parent_path().string();
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// A string member: absent is empty unless required; any other type makes the line no entry.
bool ReadText(const nlohmann::json& object, const char* key, bool required, std::string& out) {
    const auto it = object.find(key);
    if (it == object.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return !required || !out.empty();
}

// A required whole number within [low, high].
bool ReadNumber(const nlohmann::json& object, const char* key, int64_t low, int64_t high,
                int64_t& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(high)) return false;
        out = static_cast<int64_t>(value);
    } else {
        out = it->get<int64_t>();
    }
    return out >= low && out <= high;
}

enum class LineKind { Entry, NotJson, NotAnEntry };

LineKind ReadLine(std::string_view line, Entry& entry) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded()) return LineKind::NotJson;
    if (!object.is_object()) return LineKind::NotAnEntry;
    std::string event;
    int64_t port = 0;
    int64_t attempt = 0;
    if (!ReadText(object, "time", true, entry.Time) || !ReadText(object, "event", true, event) ||
        !ReadText(object, "host", true, entry.Host) ||
        !ReadNumber(object, "port", 1, 65535, port) ||
        !ReadNumber(object, "attempt", 1, std::numeric_limits<int>::max(), attempt)) {
        return LineKind::NotAnEntry;
    }
    bool known = false;
    for (const auto& [kind, name] : kEvents) {
        if (event == name) {
            entry.Kind = kind;
            known = true;
        }
    }
    if (!known) return LineKind::NotAnEntry;
    entry.Port = static_cast<uint16_t>(port);
    entry.Attempt = static_cast<int>(attempt);
    const bool outcome = entry.Kind == Event::Outcome;
    if (!ReadText(object, "outcome", outcome, entry.Outcome) ||
        !ReadText(object, "message", false, entry.Message) ||
        !ReadText(object, "version", false, entry.Version) ||
        !ReadText(object, "version_after", false, entry.VersionAfter) ||
        !ReadText(object, "product", false, entry.Product) ||
        !ReadText(object, "build", false, entry.Build) ||
        !ReadText(object, "scheme", false, entry.Scheme)) {
        return LineKind::NotAnEntry;
    }
    return LineKind::Entry;
}

}  // namespace

const char* EventName(Event event) {
    for (const auto& [kind, name] : kEvents) {
        if (kind == event) return name;
    }
    return "";
}

std::string FormatTime(std::chrono::system_clock::time_point time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ",
                  static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
    return text;
}

std::string FormatLine(const Entry& entry) {
    nlohmann::ordered_json object;
    object["time"] = entry.Time;
    object["event"] = EventName(entry.Kind);
    object["host"] = entry.Host;
    object["port"] = entry.Port;
    object["attempt"] = entry.Attempt;
    if (!entry.Scheme.empty()) object["scheme"] = entry.Scheme;
    // An outcome has all of them; another entry only those it was given.
    const bool outcome = entry.Kind == Event::Outcome;
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"outcome", entry.Outcome},
          {"message", entry.Message},
          {"version", entry.Version},
          {"version_after", entry.VersionAfter},
          {"product", entry.Product},
          {"build", entry.Build}}) {
        if (outcome || !value.empty()) object[key] = value;
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Writer::~Writer() {
    Close();
}

bool Writer::Open(const std::string& path, std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
        error = "the journal " + path_ + " is already open";
        return false;
    }
    // O_EXCL first, to know whether the file is new: a new file's name is made durable too.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC;
    bool created = true;
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        error = Reason("cannot open the journal", path, errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot open the journal " + path + ": not a regular file";
        close(fd);
        return false;
    }
    // A line cut off by an earlier run gets its end, or the next entry would join it.
    char last = '\n';
    if (info.st_size > 0 && pread(fd, &last, 1, info.st_size - 1) != 1) {
        error = Reason("cannot read the journal", path, errno);
        close(fd);
        return false;
    }
    if (last != '\n' && (!WriteAll(fd, "\n") || fsync(fd) != 0)) {
        error = Reason("cannot write the journal", path, errno);
        close(fd);
        return false;
    }
    if (created) SyncFolder(path);
    fd_ = fd;
    path_ = path;
    failed_.clear();
    return true;
}

bool Writer::Append(const Entry& entry, std::string& error) {
    std::string line;
    if (entry.Time.empty()) {
        Entry stamped = entry;
        stamped.Time = FormatTime(std::chrono::system_clock::now());
        line = FormatLine(stamped);
    } else {
        line = FormatLine(entry);
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) {
        error = "the journal is not open";
        return false;
    }
    if (!failed_.empty()) {
        error = failed_;
        return false;
    }
    if (!WriteAll(fd_, line) || fsync(fd_) != 0) {
        failed_ = Reason("cannot write the journal", path_, errno);
        error = failed_;
        return false;
    }
    return true;
}

void Writer::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool Writer::IsOpen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return fd_ >= 0;
}

Contents Parse(std::string_view text) {
    Contents contents;
    size_t number = 0;
    size_t lastNumber = 0;  // the last complete line that is not blank
    LineKind lastKind = LineKind::Entry;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        ++number;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsBlank(line)) continue;
        Entry entry;
        lastNumber = number;
        lastKind = ReadLine(line, entry);
        if (lastKind == LineKind::Entry) {
            entry.Line = number;
            contents.Entries.push_back(std::move(entry));
        } else {
            contents.InvalidLines.push_back(number);
        }
    }
    // What follows the last newline was cut off while being written.
    if (!IsBlank(text.substr(start))) {
        contents.TornTail = true;
    } else if (lastNumber > 0 && lastKind == LineKind::NotJson) {
        // So was a last line that is not even JSON (the rest of it never came, or came as zeros).
        contents.TornTail = true;
        contents.InvalidLines.pop_back();
    }
    return contents;
}

bool ReadFile(const std::string& path, Contents& contents, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = Reason("cannot read the journal", path, errno);
        return false;
    }
    std::string text;
    char block[65536];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Reason("cannot read the journal", path, errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(block, static_cast<size_t>(n));
    }
    close(fd);
    contents = Parse(text);
    return true;
}

std::vector<CameraState> LastStates(const std::vector<Entry>& entries) {
    std::vector<CameraState> states;
    std::map<std::pair<std::string, uint16_t>, size_t> index;
    for (const Entry& entry : entries) {
        const auto [it, added] = index.try_emplace({entry.Host, entry.Port}, states.size());
        if (added) states.push_back({entry.Host, entry.Port, entry, std::nullopt});
        CameraState& state = states[it->second];
        state.Last = entry;
        if (entry.Kind == Event::Outcome) state.LastOutcome = entry;
    }
    return states;
}

}  // namespace journal
