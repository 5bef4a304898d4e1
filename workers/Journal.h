#pragma once
// The journal of a rollout: one JSON object per line for every change of a camera's state
// (started, package sent, outcome), each on disk before the camera's next step, so that a run
// cut short, even by a crash or a power cut, can be resumed and reported from it.
//
//   {"time":"2024-05-01T12:34:56.789Z","event":"started","host":"10.0.0.21","port":80,
//    "attempt":1}
//   {"time":"...","event":"outcome","host":"10.0.0.21","port":80,"attempt":1,
//    "outcome":"success","message":"...","version":"...","version_after":"...",
//    "product":"...","build":"..."}
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace journal {

enum class Event { Started, Sent, Outcome };

// "started", "sent", "outcome": the event's name in the journal.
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

    bool operator==(const Entry&) const = default;
};

// "2024-05-01T12:34:56.789Z".
std::string FormatTime(std::chrono::system_clock::time_point time);

// The entry as its journal line, newline included. Text that is not UTF-8 (a camera's answer
// may hold anything) is written with U+FFFD in place of its bad bytes; control characters are
// escaped, so an entry is always exactly one line.
std::string FormatLine(const Entry& entry);

class Writer {
  public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Opens path for appending, creating it (mode 0600) if it is missing. A last line left
    // without its newline by an earlier run is ended first, so that the next entry stands on
    // a line of its own. False with the reason, for the user, when it cannot.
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
    std::vector<Entry> Entries;        // in the order written
    std::vector<size_t> InvalidLines;  // numbers of complete lines that are no entry, skipped
    // The last line was ignored: it has no newline, or it is not JSON at all (a write cut off).
    bool TornTail = false;
};

// Reads a journal's whole text. Never fails: blank lines are skipped, a torn last line is
// ignored, and any other line that is no entry is skipped and listed.
Contents Parse(std::string_view text);

// Reads the file at path; false with the reason when it cannot be read.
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
