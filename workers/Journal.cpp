/*
 * Keeps a run's progress as a text file of one JSON object a line, and reads such files back.
 * Writer::Open locks the file, parses what it already holds, and either writes a header for the
 * package or compares the header found with it; Append works only after that, and returns true
 * once its line is synced. Parse sorts text into a header, entries and the numbers of unusable
 * lines, and LastStates folds entries into one state per host and port. The writer's descriptor,
 * path and first write failure are shared between threads under mu_.
 */
#include "workers/Journal.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "camera/Digest.h"

namespace journal {
namespace {

// Read both ways: EventName turns a kind into its word for writing, ReadLine a word into its kind.
// A kind left out here would be written with an empty event, which ReadLine then refuses.
constexpr std::pair<Event, const char*> kEvents[] = {
    {Event::Started, "started"}, {Event::Began, "began"},     {Event::Delivered, "delivered"},
    {Event::Sent, "sent"},       {Event::Outcome, "outcome"},
};

// The errno value comes in by value, so building the text cannot change it first.
std::string Reason(const char* what, const std::string& path, int error) {
    return std::string(what) + " " + path + ": " + std::strerror(error);
}

// Writes all of text; false with errno set when a write fails.
bool WriteAll(int fd, std::string_view text) {
    // One write may take only part of the text: of 100 bytes with 60 taken, the next turn offers
    // the remaining 40.
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, and callers build their message from it.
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
    // A bare file name has an empty parent path, which open would refuse; its folder is the
    // current one.
    const std::string folder = parent.empty() ? std::string(".") : parent;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: a folder that cannot be opened or flushed is not reported, and the journal
    // stays usable.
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
    // JSON null is refused here too, as it is not a string; only a missing member counts as
    // absent.
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return !required || !out.empty();
}

// A required whole number within [low, high].
bool ReadNumber(const nlohmann::json& object, const char* key, int64_t low, int64_t high,
                int64_t& out) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return false;
    // The parser keeps non-negative integers as unsigned. They are compared with high before the
    // cast, or 18446744073709551615 would turn into -1. This needs a high that is not negative, as
    // both callers here give.
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > static_cast<uint64_t>(high)) return false;
        out = static_cast<int64_t>(value);
    } else {
        out = it->get<int64_t>();
    }
    return out >= low && out <= high;
}

// NotJson is kept apart from NotAnEntry because Parse takes a final line that is not JSON as cut
// off, while valid JSON with wrong members is merely an invalid line.
enum class LineKind { Entry, Header, NotJson, NotAnEntry };

constexpr const char* kJournalName = "tarnwick-rollout";
constexpr int64_t kFormat = 1;

// Lower-case digits only: Open compares digests as plain text, so the same digest in upper case
// would look like another package.
bool IsSha256(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool ReadHeader(const nlohmann::json& object, Header& header) {
    std::string name;
    int64_t format = 0;
    int64_t size = 0;
    // Stops at the first member that does not fit, which can leave header partly filled; Parse
    // uses it only when the line's kind is Header.
    if (!ReadText(object, "journal", true, name) || name != kJournalName ||
        !ReadNumber(object, "format", 1, 1000000, format) ||
        !ReadText(object, "time", false, header.Time) ||
        !ReadText(object, "package", false, header.File) ||
        !ReadNumber(object, "size", 0, std::numeric_limits<int64_t>::max(), size) ||
        !ReadText(object, "sha256", false, header.Sha256) ||
        !ReadText(object, "expect_version", false, header.ExpectVersion)) {
        return false;
    }
    // Empty only for a journal opened without a package.
    if (!header.Sha256.empty() && !IsSha256(header.Sha256)) return false;
    header.Size = static_cast<uint64_t>(size);
    return true;
}

LineKind ReadLine(std::string_view line, Entry& entry, Header& header) {
    // With exceptions turned off, a syntax error comes back as a discarded value, so a damaged
    // line cannot end the reading of the whole file.
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded()) return LineKind::NotJson;
    if (!object.is_object()) return LineKind::NotAnEntry;
    // The key alone marks a header: a line that has it is never tried as an entry, even when its
    // other members are wrong.
    if (object.contains("journal")) {
        return ReadHeader(object, header) ? LineKind::Header : LineKind::NotAnEntry;
    }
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
    // The outcome text is required, and not empty, only in an Outcome entry. The other members may
    // be absent and then read as empty, which matches FormatLine leaving out empty ones.
    const bool outcome = entry.Kind == Event::Outcome;
    if (!ReadText(object, "outcome", outcome, entry.Outcome) ||
        !ReadText(object, "message", false, entry.Message) ||
        !ReadText(object, "version", false, entry.Version) ||
        !ReadText(object, "version_after", false, entry.VersionAfter) ||
        !ReadText(object, "product", false, entry.Product) ||
        !ReadText(object, "build", false, entry.Build) ||
        !ReadText(object, "scheme", false, entry.Scheme) ||
        !ReadText(object, "reason", false, entry.Reason) ||
        !ReadText(object, "package", false, entry.Package) ||
        !ReadText(object, "wave", false, entry.Wave)) {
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
    // Rounds down before 1970 as well, so that the milliseconds stay within 0 to 999: for ms = -1
    // this gives second -1 and 999 ms, where plain division would give second 0 and -1 ms.
    const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ",
                  static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000));
    return text;
}

bool DescribePackage(const std::string& path, const std::string& expectVersion, Header& header,
                     std::string& error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the regular-file check below
    // then refuses it.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = fd < 0 ? Reason("cannot read the package", path, errno)
                       : "cannot read the package " + path + ": not a regular file";
        if (fd >= 0) close(fd);
        return false;
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                         &EVP_MD_CTX_free);
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    // Counted from the bytes hashed rather than taken from fstat, so size and digest describe the
    // same data even if the file changes meanwhile.
    uint64_t size = 0;
    std::vector<char> block(65536);
    while (ok) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = Reason("cannot read the package", path, errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        size += static_cast<uint64_t>(n);
        ok = EVP_DigestUpdate(digest.get(), block.data(), static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(digest.get(), md, &length) != 1) {
        error = "cannot hash the package " + path;
        return false;
    }
    // Replaced only once everything succeeded; a failure leaves the caller's header untouched.
    // Time stays empty, and Writer::Open fills it in when it writes the header.
    header = Header{};
    header.Sha256 = camera::LowerHex(md, length);
    header.File = std::filesystem::path(path).filename().string();
    header.Size = size;
    header.ExpectVersion = expectVersion;
    return true;
}

std::string PackageName(const Header& header) {
    return header.File + " (sha256 " +
           (header.Sha256.empty() ? std::string("none") : header.Sha256.substr(0, 12)) + ")";
}

std::string FormatHeader(const Header& header) {
    nlohmann::ordered_json object;
    object["journal"] = kJournalName;
    object["format"] = kFormat;
    object["time"] = header.Time;
    object["package"] = header.File;
    object["size"] = header.Size;
    object["sha256"] = header.Sha256;
    object["expect_version"] = header.ExpectVersion;
    // Compact output escapes newlines inside strings, so a header or entry takes exactly one line.
    // Bytes that are not valid UTF-8 are replaced instead of making dump throw.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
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
    // The pairs hold references into entry, so no text is copied, and the ordered object keeps the
    // keys in the order listed.
    for (const auto& [key, value] :
         {std::pair<const char*, const std::string&>{"outcome", entry.Outcome},
          {"message", entry.Message},
          {"version", entry.Version},
          {"version_after", entry.VersionAfter},
          {"product", entry.Product},
          {"build", entry.Build},
          {"reason", entry.Reason}}) {
        if (outcome || !value.empty()) object[key] = value;
    }
    if (!entry.Package.empty()) object["package"] = entry.Package;
    if (!entry.Wave.empty()) object["wave"] = entry.Wave;
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Writer::~Writer() {
    Close();
}

bool Writer::Open(const std::string& path, std::string& error) {
    Contents contents;
    // An empty header has no digest, so this opens a new or empty file, or a journal that was
    // itself started without a package. One started for a package gives OtherPackage, which counts
    // as a failure here, with the reason in error.
    return Open(path, Header{}, contents, error) == Opened::Yes;
}

namespace {

// Reads the whole of an open file from its start.
bool ReadAll(int fd, std::string& text) {
    char block[65536];
    for (off_t at = 0;;) {
        // Reads at explicit offsets, so the descriptor's own position does not matter; text is
        // appended to, not cleared.
        const ssize_t n = pread(fd, block, sizeof block, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(block, static_cast<size_t>(n));
        at += n;
    }
}

// A whole-file write lock of this process; false with the holder's process id, or -1 with errno.
bool Lock(int fd, pid_t& holder) {
    // Zeroed start and length mean from the first byte to the end however far the file grows, so
    // lines appended later are covered too.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    holder = -1;
    if (fcntl(fd, F_SETLK, &lock) == 0) return true;
    // POSIX allows either value for a lock held by another process; anything else is a real
    // failure, reported with holder at -1.
    if (errno != EACCES && errno != EAGAIN) return false;
    const int busy = errno;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // The holder may let go between the two calls; the probe then finds no lock and holder stays
    // -1, so the message names no process.
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) holder = probe.l_pid;
    // The probe may have changed errno, and Open tells a busy journal from a failed lock by it.
    errno = busy;
    return false;
}

}  // namespace

// The lock is taken before the file is read, so no other run that locks it can append between the
// parse and the first entry. The members are set only at the end: every earlier return closes the
// descriptor and leaves the writer not open. Contents is filled as soon as the file is parsed,
// even when the journal is then refused.
Writer::Opened Writer::Open(const std::string& path, const Header& header, Contents& contents,
                            std::string& error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) {
        error = "the journal " + path_ + " is already open";
        return Opened::No;
    }
    // O_EXCL first, to know whether the file is new: a new file's name is made durable too.
    // Never through a symbolic link; a FIFO does not block the open.
    constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    bool created = true;
    int fd = open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    // Only an existing file leads to the second open, which does not create: should the file
    // vanish in between, the open fails instead of making a new one.
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open(path.c_str(), kFlags);
    }
    if (fd < 0) {
        error = errno == ELOOP ? "cannot open the journal " + path +
                                     ": it is a symbolic link, which is not followed"
                               : Reason("cannot open the journal", path, errno);
        return Opened::No;
    }
    const auto refuse = [&](std::string why) {
        error = std::move(why);
        close(fd);
        return Opened::No;
    };
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        return refuse("cannot open the journal " + path + ": not a regular file");
    }
    // Held until Close: one run at a time appends to a journal.
    pid_t holder = -1;
    if (!Lock(fd, holder)) {
        if (errno != EACCES && errno != EAGAIN) {
            return refuse(Reason("cannot lock the journal", path, errno));
        }
        return refuse("the journal " + path + " is in use by another run" +
                      (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()));
    }
    std::string text;
    if (!ReadAll(fd, text)) return refuse(Reason("cannot read the journal", path, errno));
    contents = Parse(text);
    // Holds for a file just created and for an existing one of zero length. A file of blank lines
    // only is not empty and is refused below, having neither header nor entries.
    if (text.empty()) {
        Header head = header;
        if (head.Time.empty()) head.Time = FormatTime(std::chrono::system_clock::now());
        if (!WriteAll(fd, FormatHeader(head)) || fsync(fd) != 0) {
            return refuse(Reason("cannot write the journal", path, errno));
        }
        // The caller sees the header as written, with its time, just as if it had been read from
        // the file.
        contents.Head = head;
    } else if (contents.Foreign || (!contents.Head && contents.Entries.empty())) {
        return refuse("the file " + path + " is not a journal; it is left as it is");
    } else if (!contents.Head) {
        return refuse("the journal " + path +
                      " has no header naming its package (an older journal); it is left as it "
                      "is: start a new one");
    } else if (contents.Head->Sha256 != header.Sha256) {
        // The message is built before close, and the separate result lets the caller tell a
        // journal of another package from one that cannot be used.
        error = "the journal " + path + " is for the package " + PackageName(*contents.Head) +
                ", not " + PackageName(header);
        close(fd);
        return Opened::OtherPackage;
    } else if (text.back() != '\n' && (!WriteAll(fd, "\n") || fsync(fd) != 0)) {
        // A line cut off by an earlier run gets its end, or the next entry would join it.
        return refuse(Reason("cannot write the journal", path, errno));
    }
    if (created) SyncFolder(path);
    fd_ = fd;
    path_ = path;
    failed_.clear();
    return Opened::Yes;
}

// Stamps the time if the entry has none and formats the line before taking the lock, so threads
// wait for each other only while writing and syncing.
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
    // The first failure is final until the next successful Open: the failed write may have left
    // part of a line, and another entry would join it.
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
    // Closing also gives up the file lock, so another run may open the journal from here on. A
    // second Close finds -1 and does nothing.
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
    // Takes only lines that have their newline and leaves start just after the last one, so the
    // rest can be checked for a cut-off line. Blank lines are counted too, which keeps the numbers
    // those of the file.
    for (size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
        ++number;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (IsBlank(line)) continue;
        Entry entry;
        Header header;
        const bool first = lastNumber == 0;
        lastNumber = number;
        lastKind = ReadLine(line, entry, header);
        // Only the first line that is not blank decides whether the file is foreign; a bad line
        // further down is listed as invalid and reading goes on.
        if (first && lastKind != LineKind::Entry && lastKind != LineKind::Header) {
            contents.Foreign = true;
        }
        // A header counts only as the first line that is not blank; a later one goes to the
        // invalid lines and does not replace the first.
        if (lastKind == LineKind::Header && first) {
            contents.Head = std::move(header);
        } else if (lastKind == LineKind::Entry) {
            entry.Line = number;
            contents.Entries.push_back(std::move(entry));
        } else {
            contents.InvalidLines.push_back(number);
        }
    }
    // What follows the last newline was cut off while being written.
    if (!IsBlank(text.substr(start))) {
        // The unfinished text is not parsed and gets no invalid number: a header line, an entry
        // line and then half a line give one header, one entry and TornTail.
        contents.TornTail = true;
    } else if (lastNumber > 0 && lastKind == LineKind::NotJson) {
        // So was a last line that is not even JSON (the rest of it never came, or came as zeros).
        contents.TornTail = true;
        // That line was the last one pushed, so it is the one removed. Once entries follow it, the
        // same line is no longer last and stays listed as invalid.
        contents.InvalidLines.pop_back();
    }
    return contents;
}

bool ReadFile(const std::string& path, Contents& contents, std::string& error) {
    // Takes no lock, so a journal can be read while a run appends to it; a line only partly
    // written at that moment shows up as TornTail.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = Reason("cannot read the journal", path, errno);
        return false;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot read the journal " + path + ": not a regular file";
        close(fd);
        return false;
    }
    std::string text;
    if (!ReadAll(fd, text)) {
        error = Reason("cannot read the journal", path, errno);
        close(fd);
        return false;
    }
    close(fd);
    contents = Parse(text);
    return true;
}

// States come in the order the cameras first appear. Later entries win by their place in the list,
// not by their time.
std::vector<CameraState> LastStates(const std::vector<Entry>& entries) {
    std::vector<CameraState> states;
    std::map<std::pair<std::string, uint16_t>, size_t> index;
    for (const Entry& entry : entries) {
        // Keeps positions rather than pointers, since states moves its elements as it grows. For a
        // camera already known, the new position is ignored and the first one returned.
        const auto [it, added] = index.try_emplace({entry.Host, entry.Port}, states.size());
        if (added) states.push_back({entry.Host, entry.Port, entry, std::nullopt});
        CameraState& state = states[it->second];
        state.Last = entry;
        // Kept apart from Last so that an earlier result survives a new try: after an outcome and
        // then a started entry, Last is the start and LastOutcome still the outcome.
        if (entry.Kind == Event::Outcome) state.LastOutcome = entry;
    }
    return states;
}

}  // namespace journal
