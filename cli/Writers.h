#pragma once
// The report writers: one per --format value, each writing a run's records (info, update,
// reset) and a discovery's finds. Text is for a terminal, with camera text escaped; JSON and CSV
// keep the camera's text for programs (JSON escaped by its own rules, CSV quoted by RFC 4180).
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "workers/Record.h"
#include "workers/Report.h"

namespace cli {

// A found camera, for `discover`.
struct Found {
    fleet::Target Camera;
    std::string Model;
    std::string Version;
    std::string Message;  // why model and version are missing, with --info
    std::string Reason;   // the reason word of reading it, with --info
};

struct Writer {
    const char* Name;  // the --format value
    std::string (*Records)(const std::vector<fleet::Record>& records);
    std::string (*Discovered)(const std::vector<Found>& found, bool info);
    // Progress goes to standard output ahead of the report; else to standard error, so that
    // standard output holds the report alone.
    bool ProgressOnStdout;
};

// Every format, the default (text) first.
std::span<const Writer> Writers();
// The writer of a --format value; nullptr for none.
const Writer* FindWriter(std::string_view name);

// "host" or "host:port" (port 80 is left out, as the window lists cameras); raw.
std::string HostText(const fleet::Target& target);

// Text: the table printed at the end (HOST, MODEL, VERSION, AFTER, OUTCOME, SECONDS, MESSAGE)
// and "N of M cameras succeeded" ("would be updated" for a dry run's planned cameras; "1 of 1
// camera"), then SummaryLine; discover's table and "Found N cameras".
std::string SummaryTable(const std::vector<fleet::Record>& records);
// The table's last line (workers/Report).
using report::SummaryLine;
std::string DiscoverText(const std::vector<Found>& found, bool info);

// JSON and CSV of a run's records are the shared report (workers/Report.h).
using report::Csv;
using report::CsvField;
using report::Json;

// JSON: discover's finds, a list of objects.
std::string DiscoverJson(const std::vector<Found>& found, bool info);

// CSV (RFC 4180): discover's finds, a header line and CR LF line ends.
std::string DiscoverCsv(const std::vector<Found>& found, bool info);

}  // namespace cli
