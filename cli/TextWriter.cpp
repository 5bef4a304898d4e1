// The text report, for a terminal: every cell from outside escaped, columns measured after.
#include <algorithm>
#include <cstdio>
#include <set>

#include "cli/TerminalText.h"
#include "cli/Writers.h"
#include "workers/Discovery.h"
#include "workers/Words.h"

namespace cli {
namespace {

using fleet::Record;

// Columns as wide as their widest cell, two spaces apart. Cells are shown as TerminalText.
std::string Table(std::vector<std::vector<std::string>> rows) {
    std::vector<size_t> widths;
    for (auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = TerminalText(row[i]);
            widths[i] = std::max(widths[i], TextWidth(row[i]));
        }
    }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += i + 1 == row.size() ? row[i] : Pad(row[i], widths[i] + 2);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

}  // namespace

std::string SummaryTable(const std::vector<Record>& records) {
    // The packages when they differ between cameras (a catalog's choice) or are planned; one
    // package sent to all is no news. The waves when the run had them.
    std::set<std::string> names;
    bool anyPlanned = false;
    bool waves = false;
    for (const Record& r : records) {
        if (!r.Package.empty()) names.insert(r.Package);
        anyPlanned = anyPlanned || r.Result == fleet::Outcome::Planned;
        waves = waves || !r.Wave.empty();
    }
    const bool packages = names.size() > 1 || (anyPlanned && !names.empty());
    std::vector<std::vector<std::string>> rows{
        {"HOST", "MODEL", "VERSION", "AFTER", "OUTCOME", "SECONDS", "MESSAGE"}};
    if (packages) rows[0].insert(rows[0].end() - 1, "PACKAGE");
    if (waves) rows[0].insert(rows[0].end() - 1, "WAVE");
    for (const Record& r : records) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", r.Seconds);
        rows.push_back({HostText(r.Camera), OrDash(r.Model), OrDash(r.Version),
                        OrDash(r.VersionAfter), fleet::OutcomeName(r.Result), seconds, r.Message});
        if (packages) rows.back().insert(rows.back().end() - 1, OrDash(r.Package));
        if (waves) rows.back().insert(rows.back().end() - 1, OrDash(r.Wave));
    }
    const auto count = [&](fleet::Outcome outcome) {
        return std::count_if(records.begin(), records.end(),
                             [&](const Record& r) { return r.Result == outcome; });
    };
    // A dry run's count is of the cameras it would update.
    const auto planned = count(fleet::Outcome::Planned);
    const auto ok = planned > 0 ? planned : count(fleet::Outcome::Success);
    return Table(std::move(rows)) + std::to_string(ok) + " of " + words::Cameras(records.size()) +
           (planned > 0 ? " would be updated\n" : " succeeded\n") + SummaryLine(records) + "\n";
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
                                     OrDash(f.Camera.Interface)};
        if (info) {
            row.push_back(OrDash(f.Model));
            row.push_back(f.Version.empty() ? "(" + f.Message + ")" : f.Version);
        }
        rows.push_back(std::move(row));
    }
    return Table(std::move(rows)) + discovery::FoundCameras(found.size()) + "\n";
}

}  // namespace cli
