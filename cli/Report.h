#pragma once
// What tarnwick-cli prints: progress lines, the summary table, JSON and CSV reports, and the
// exit status they add up to.
#include <cstddef>
#include <string>
#include <vector>

#include "workers/Fleet.h"

namespace cli {

enum class Format { Text, Json, Csv };

// Exit statuses.
constexpr int kExitSuccess = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitAllFailed = 3;
constexpr int kExitInterrupted = 130;

// 0 when every camera succeeded; kExitInterrupted after a stop; kExitAllFailed when none did
// (or there was none); else kExitSomeFailed.
int ExitStatus(const std::vector<fleet::Record>& records, bool interrupted);

// "host" or "host:port" (port 80 is left out, as the window lists cameras).
std::string HostText(const fleet::Target& target);

// One line for a change of stage or the outcome, for output that is not a terminal.
std::string PlainLine(const fleet::Record& record);
// One line of the live display, at most width characters.
std::string LiveLine(const fleet::Record& record, size_t width);
// The table printed at the end.
std::string SummaryTable(const std::vector<fleet::Record>& records);

// One JSON document: a list with one object per camera (host, port, model, version,
// version_after, outcome, message, seconds, bytes; interface when known).
std::string Json(const std::vector<fleet::Record>& records);
// RFC 4180: a header line, one record a camera, CR LF line ends.
std::string Csv(const std::vector<fleet::Record>& records);

// A found camera, for `discover`.
struct Found {
    fleet::Target Camera;
    std::string Model;
    std::string Version;
    std::string Message;  // why model and version are missing, with --info
};
std::string DiscoverText(const std::vector<Found>& found, bool info);
std::string DiscoverJson(const std::vector<Found>& found, bool info);
std::string DiscoverCsv(const std::vector<Found>& found, bool info);

// Quotes a CSV field when it holds a comma, a quote, CR or LF.
std::string CsvField(const std::string& text);

}  // namespace cli
