#pragma once
// The journal of a rollout: a header naming the run's package, then one JSON object per line
// for every change of a camera's state (started, first package byte about to leave, whole
// package delivered, upload answered, outcome), each on disk before the camera's next step, so
// that a run cut short, even by a crash or a power cut, can be resumed and reported from it.
// One run at a time writes it (a lock), and it serves one package only.
//
//   {"journal":"tarnwick-rollout","format":1,"time":"...","package":"fw.pck","size":1234,
//    "sha256":"...","expect_version":"2.1"}
//   {"time":"2024-05-01T12:34:56.789Z","event":"started","host":"10.0.0.21","port":80,
//    "attempt":1}
//   {"time":"...","event":"outcome","host":"10.0.0.21","port":80,"attempt":1,
//    "outcome":"success","message":"...","version":"...","version_after":"...",
//    "product":"...","build":"...","reason":"ok"}
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

enum class Event { Started, Began, Delivered, Sent, Outcome };

// "started", "began", "delivered", "sent", "outcome": the event's name in the journal.
const char* EventName(Event event);

struct Entry {
    std::string Time;  // UTC, ISO 8601 with milliseconds; the writer stamps an empty one
    Event Kind = Event::Started;
    std::string Host;  // as the camera was given
    uint16_t Port = 80;
    int Attempt = 1;  // 1 for the first try of a camera in a run
    // Written for every outcome; for another event only when not empty.
    std::string Outcome;  // success, failure, ...: the report's names; never empty in an outcome
    std::string Message;
    std::string Version;       // read before the update
    std::string VersionAfter;  // read after the camera came back
    std::string Product;
    std::string Build;
    // The line the reader found it on, from 1; 0 for an entry that was not read.
    size_t Line = 0;
    // "https" for a camera reached over TLS; empty (and not written) for plain HTTP.
    std::string Scheme;
    // The outcome's reason word (fleet::ReasonWord), after the other fields; an outcome written
    // before journals had it reads as empty.
    std::string Reason;
    // The package file names sent to the camera so far in this run, and its wave; written only
    // when not empty (older journals have neither).
    std::string Package;
    std::string Wave;

    bool operator==(const Entry&) const = default;
};

// The journal's first line: the package of the run and the version it expects.
struct Header {
    std::string Time;
    std::string File;  // the package's file name, without its folder
    uint64_t Size = 0;
    std::string Sha256;         // lowercase hex
    std::string ExpectVersion;  // may be empty

    bool operator==(const Header&) const = default;
};

// The header for the package at path (its SHA-256 read through); false with the reason.
bool DescribePackage(const std::string& path, const std::string& expectVersion, Header& header,
                     std::string& error);
// "fw.pck (sha256 1a2b3c4d5e6f)": how a message names a header's package.
std::string PackageName(const Header& header);
// The header as its journal line, newline included.
std::string FormatHeader(const Header& header);

// "2024-05-01T12:34:56.789Z".
std::string FormatTime(std::chrono::system_clock::time_point time);

// The entry as its journal line, newline included. Text that is not UTF-8 (a camera's answer
// may hold anything) is written with U+FFFD in place of its bad bytes; control characters are
// escaped, so an entry is always exactly one line.
std::string FormatLine(const Entry& entry);

struct Contents;

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    enum class Opened { Yes, No, OtherPackage };
    // Opens path for appending, creating it (mode 0600, header first) if it is missing or empty,
    // and locks it for this process: a second run on it is refused, naming the first one's
    // process. A symbolic link is not followed; anything but a regular file, a file that is no
    // journal, or one without a header (from before journals had one) is refused; so is a
    // journal of another package (OtherPackage). contents gets what the file held. A last line
    // left without its newline by an earlier run is ended first, so that the next entry stands
    // on a line of its own. The reason, for the user, unless Yes.
    Opened Open(const std::string& path, const Header& header, Contents& contents,
                std::string& error);
    // The same for a header without a package (tests).
    bool Open(const std::string& path, std::string& error);
    // Writes the entry as one line and returns once it is on disk (fsync); stamps the time if
    // the entry has none. False with the reason when it could not: the caller stops the run, and
    // the journal takes no further entry (one after a torn line would be lost with it).
    // Safe from any thread.
    bool Append(const Entry& entry, std::string& error);
    void Close();
    bool IsOpen() const;

  private:
    mutable std::mutex mu_;
    int fd_ = -1;
    std::string path_;
    std::string failed_;  // why the last write failed; empty while all went well
};

// What a journal's text holds.
struct Contents {
    std::optional<Header> Head;  // the first line's, when it is a header
    // Not a journal: its first complete line (blank ones aside) is neither a header nor an
    // entry (binary bytes are no JSON).
    bool Foreign = false;
    std::vector<Entry> Entries;        // in the order written
    std::vector<size_t> InvalidLines;  // numbers of complete lines that are no entry, skipped
    // The last line was ignored: it has no newline, or it is not JSON at all (a write cut off).
    bool TornTail = false;
};

// Reads a journal's whole text. Never fails: blank lines are skipped, a torn last line is
// ignored, and any other line that is no entry is skipped and listed.
Contents Parse(std::string_view text);

// Reads the file at path (a regular file only); false with the reason when it cannot be read.
bool ReadFile(const std::string& path, Contents& contents, std::string& error);

// Where one camera stands after a journal.
struct CameraState {
    std::string Host;
    uint16_t Port = 80;
    Entry Last;                        // its last entry
    std::optional<Entry> LastOutcome;  // its last outcome entry, if it has one
};

// One state per camera (host and port as written), in the order the cameras first appear.
std::vector<CameraState> LastStates(const std::vector<Entry>& entries);

}  // namespace journal
