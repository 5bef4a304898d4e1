/*
 * Formats camera records and discovery results as text, JSON or CSV, and derives the run's exit
 * status from the records. The functions keep no state and print nothing: each returns a string
 * for the caller to write. The text tables share Table for their column widths, the CSV output
 * shares CsvField for quoting, and both progress lines choose their wording by the record's stage.
 */
#include "cli/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "workers/Discovery.h"

namespace cli {
namespace {

using fleet::Outcome;
using fleet::Record;
using fleet::Stage;

// format must take exactly one double. Text beyond 63 characters is cut off by snprintf, not
// written past the buffer.
std::string Printf(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Binary units, with a decimal only below 10: 5767168 bytes give "5.5 MiB", 41943040 give "40
// MiB".
std::string Size(uint64_t bytes) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return Printf(mib < 10 ? "%.1f MiB" : "%.0f MiB", mib);
}

// Decimal megabytes, unlike Size: 12000000 bytes in 4 s give "3.0 MB/s". No time passed gives an
// empty text, which avoids a division by zero.
std::string Rate(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "";
    return Printf("%.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
}

// Percent of the whole job: the upload by its bytes, then the installation by the job's
// progress number (40 to 99 while the camera installs).
int Percent(const Record& r) {
    // Multiplies before dividing, as integer division would otherwise give 0 until the end: 300 of
    // 800 bytes is 30000 / 800 = 37. A total of 0 falls through to -1.
    if (r.Phase == Stage::Uploading && r.Total > 0) {
        return static_cast<int>(r.Bytes * 100 / r.Total);
    }
    if (r.Phase == Stage::Installing) return r.Progress;
    // No percentage to show; LiveLine leaves the column out for a negative value.
    return -1;
}

nlohmann::ordered_json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text);
}

// To the millisecond, so JSON carries 1.235 for 1.23456, the same precision as the CSV.
double Rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

// Never shortens: a text that is too long is returned whole and pushes what follows to the right.
std::string Pad(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// Columns as wide as their widest cell, two spaces apart.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        // Only ever grows, with new columns starting at 0, so rows may differ in length.
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The last cell gets no padding, so a long message does not widen the other lines.
            // When that cell is empty, the padding of the one before it is what the loop below
            // strips.
            line += i + 1 == row.size() ? row[i] : Pad(row[i], widths[i] + 2);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

}  // namespace

int ExitStatus(const std::vector<Record>& records, bool interrupted) {
    // Comes first, so a stopped run reports the interruption even if every record in it succeeded.
    if (interrupted) return kExitInterrupted;
    const auto ok = std::count_if(records.begin(), records.end(),
                                  [](const Record& r) { return r.Result == Outcome::Success; });
    // Must precede the comparison with size(): for an empty list both are 0, and the run would
    // count as a success. With 2 of 3 succeeded, neither test holds and the status is
    // kExitSomeFailed.
    if (ok == 0) return kExitAllFailed;
    return static_cast<size_t>(ok) == records.size() ? kExitSuccess : kExitSomeFailed;
}

std::string HostText(const fleet::Target& target) {
    return fleet::TargetText(target);
}

std::string PlainLine(const Record& r) {
    std::string line = HostText(r.Camera) + ": ";
    if (r.Phase != Stage::Done) {
        line += fleet::StageName(r.Phase);
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
        // `"literal" + std::string` here.
        if (r.Phase == Stage::Uploading && r.Total > 0) {
            line += ' ';
            line += Size(r.Total);
        }
        return line;
    }
    line += fleet::OutcomeName(r.Result);
    if (!r.Message.empty()) line += ": " + r.Message;
    return line;
}

// While the cells fit, the stage starts at column 23, the percentage at 35, the sizes at 41 and
// the rate at 61. A missing percentage or size takes no room, so what follows moves left.
std::string LiveLine(const Record& r, size_t width) {
    std::string line = Pad(HostText(r.Camera), 22) + " ";
    if (r.Phase == Stage::Done) {
        line += Pad(fleet::OutcomeName(r.Result), 12) + r.Message;
    } else {
        line += Pad(fleet::StageName(r.Phase), 12);
        const int percent = Percent(r);
        if (percent >= 0) line += Pad(std::to_string(percent) + "%", 6);
        if (r.Phase == Stage::Uploading || r.Phase == Stage::Installing) {
            if (r.Total > 0) line += Pad(Size(r.Bytes) + "/" + Size(r.Total), 20);
            if (r.Phase == Stage::Uploading) line += Rate(r.Bytes, r.Seconds);
        }
    }
    // Comes last, after all parts are joined; a longer line would wrap and take more than its one
    // row on the terminal.
    if (line.size() > width) line.resize(width);
    return line;
}

std::string SummaryTable(const std::vector<Record>& records) {
    // MESSAGE stands last because Table does not pad the last column. The cells pushed below must
    // keep this order.
    std::vector<std::vector<std::string>> rows{
        {"HOST", "MODEL", "VERSION", "AFTER", "OUTCOME", "SECONDS", "MESSAGE"}};
    for (const Record& r : records) {
        rows.push_back({HostText(r.Camera), r.Model.empty() ? "-" : r.Model,
                        r.Version.empty() ? "-" : r.Version,
                        r.VersionAfter.empty() ? "-" : r.VersionAfter, fleet::OutcomeName(r.Result),
                        Printf("%.1f", r.Seconds), r.Message});
    }
    const auto ok = std::count_if(records.begin(), records.end(),
                                  [](const Record& r) { return r.Result == Outcome::Success; });
    return Table(rows) + std::to_string(ok) + " of " + std::to_string(records.size()) +
           " cameras succeeded\n";
}

std::string Json(const std::vector<Record>& records) {
    // ordered_json keeps the keys in the order written here; the plain json type would sort them
    // by name.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Record& r : records) {
        nlohmann::ordered_json item = {
            {"host", r.Camera.Host},
            {"port", r.Camera.Port},
            {"model", TextOrNull(r.Model)},
            {"version", TextOrNull(r.Version)},
            {"version_after", TextOrNull(r.VersionAfter)},
            {"outcome", fleet::OutcomeName(r.Result)},
            {"message", r.Message},
            {"seconds", Rounded(r.Seconds)},
            {"bytes", r.Bytes},
        };
        // Left out when unknown, whereas an unknown model or version stays in the object as null.
        if (!r.Camera.Interface.empty()) item["interface"] = r.Camera.Interface;
        list.push_back(std::move(item));
    }
    // Replaces invalid UTF-8 from a camera rather than failing the whole report.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the field is doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Csv(const std::vector<Record>& records) {
    // The order of names must match the order in which the loop below joins the fields.
    std::string out = "host,port,model,version,version_after,outcome,message,seconds,bytes\r\n";
    for (const Record& r : records) {
        out += CsvField(r.Camera.Host) + "," + std::to_string(r.Camera.Port) + "," +
               CsvField(r.Model) + "," + CsvField(r.Version) + "," + CsvField(r.VersionAfter) +
               "," + fleet::OutcomeName(r.Result) + "," + CsvField(r.Message) + "," +
               Printf("%.3f", r.Seconds) + "," + std::to_string(r.Bytes) + "\r\n";
    }
    return out;
}

std::string DiscoverText(const std::vector<Found>& found, bool info) {
    std::vector<std::vector<std::string>> rows;
    if (info) {
        rows.push_back({"ADDRESS", "PORT", "INTERFACE", "MODEL", "VERSION"});
    } else {
        rows.push_back({"ADDRESS", "PORT", "INTERFACE"});
    }
    for (const Found& f : found) {
        std::vector<std::string> row{f.Camera.Host, std::to_string(f.Camera.Port),
                                     f.Camera.Interface.empty() ? "-" : f.Camera.Interface};
        if (info) {
            row.push_back(f.Model.empty() ? "-" : f.Model);
            // The version column doubles as the place for the reason: without a version it shows
            // the message in parentheses.
            row.push_back(f.Version.empty() ? "(" + f.Message + ")" : f.Version);
        }
        rows.push_back(std::move(row));
    }
    return Table(rows) + discovery::FoundText(found.size()) + "\n";
}

std::string DiscoverJson(const std::vector<Found>& found, bool info) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Found& f : found) {
        nlohmann::ordered_json item = {{"host", f.Camera.Host},
                                       {"port", f.Camera.Port},
                                       {"interface", TextOrNull(f.Camera.Interface)}};
        if (info) {
            item["model"] = TextOrNull(f.Model);
            item["version"] = TextOrNull(f.Version);
            // The key is present only when the version is missing, so its presence marks a camera
            // that could not be read.
            if (f.Version.empty()) item["message"] = f.Message;
        }
        list.push_back(std::move(item));
    }
    // The replace handler is needed here as in Json: by default dump throws on invalid UTF-8.
    return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string DiscoverCsv(const std::vector<Found>& found, bool info) {
    std::string out =
        info ? "host,port,interface,model,version,message\r\n" : "host,port,interface\r\n";
    for (const Found& f : found) {
        out += CsvField(f.Camera.Host) + "," + std::to_string(f.Camera.Port) + "," +
               CsvField(f.Camera.Interface);
        if (info) {
            // Piece by piece, for the same GCC 12 warning as in PlainLine.
            out += ',';
            out += CsvField(f.Model);
            out += ',';
            out += CsvField(f.Version);
            out += ',';
            // The field is written even when empty, so that each row has the six fields of the
            // header.
            out += CsvField(f.Version.empty() ? f.Message : "");
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace cli
