// The text report, for a terminal: every cell from outside escaped, columns measured after.
#include <algorithm>
#include <cstdio>

#include "cli/TerminalText.h"
#include "cli/Writers.h"
#include "workers/Discovery.h"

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
    std::vector<std::vector<std::string>> rows{
        {"HOST", "MODEL", "VERSION", "AFTER", "OUTCOME", "SECONDS", "MESSAGE"}};
    for (const Record& r : records) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", r.Seconds);
        rows.push_back({HostText(r.Camera), OrDash(r.Model), OrDash(r.Version),
                        OrDash(r.VersionAfter), fleet::OutcomeName(r.Result), seconds, r.Message});
    }
    const auto ok = std::count_if(records.begin(), records.end(), [](const Record& r) {
        return r.Result == fleet::Outcome::Success;
    });
    return Table(std::move(rows)) + std::to_string(ok) + " of " + std::to_string(records.size()) +
           " cameras succeeded\n" + SummaryLine(records) + "\n";
}

std::string SummaryLine(const std::vector<Record>& records) {
    const bool update = std::any_of(records.begin(), records.end(), [](const Record& r) {
        return r.Command == fleet::Action::Update;
    });
    auto starts = [](const std::string& text, const char* prefix) {
        return text.rfind(prefix, 0) == 0;
    };
    // In the order they are shown; only parts with a count.
    enum Part { Done, Current, Failed, Canary, Halted, Same, Product, Journal, Skipped, Cut, N };
    const char* const names[N] = {update ? "updated" : "succeeded",
                                  "already current",
                                  "failed",
                                  "not started (canary failed)",
                                  "not started (halted)",
                                  "not started (same camera)",
                                  "not for this product",
                                  "not started (journal failed)",
                                  "skipped",
                                  "interrupted"};
    size_t counts[N] = {};
    for (const Record& r : records) {
        switch (r.Result) {
            case fleet::Outcome::Success:
                ++counts[Done];
                break;
            case fleet::Outcome::Current:
                ++counts[Current];
                break;
            case fleet::Outcome::Failure:
                ++counts[Failed];
                break;
            case fleet::Outcome::Skipped:
                ++counts[r.Message == fleet::kCanaryFailed         ? Canary
                         : starts(r.Message, fleet::kHaltedPrefix) ? Halted
                         : starts(r.Message, "Same camera as ")    ? Same
                         : starts(r.Message, "Product ")           ? Product
                         : r.Message == fleet::kJournalStopped     ? Journal
                                                                   : Skipped];
                break;
            case fleet::Outcome::Pending:
            case fleet::Outcome::Interrupted:
                ++counts[Cut];
                break;
        }
    }
    std::string line;
    for (int part = 0; part < N; ++part) {
        if (counts[part] == 0) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(counts[part]) + " " + names[part];
    }
    return line.empty() ? "no camera" : line;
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
    return Table(std::move(rows)) + discovery::FoundText(found.size()) + "\n";
}

}  // namespace cli
