// The report's JSON and CSV: camera text kept as it came, for programs (JSON escaped by its own
// rules, CSV quoted by RFC 4180). Every front end that exports a run writes these bytes.
#include "workers/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "workers/JsonText.h"

namespace report {
namespace {

// Rounds to whole milliseconds: 1.23456 becomes 1235 thousandths and goes into the JSON as 1.235,
// the precision SecondsText gives the CSV.
double Rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

// Keeps trailing zeros: 2.5 seconds is 2.500 here, while the JSON holds the number 2.5.
std::string SecondsText(const fleet::Record& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
    return seconds;
}

// One column of the report: its name, its JSON value and its CSV text (unquoted). An Optional
// field is in the JSON only when not null; its CSV column is last, after every other, as it came
// to the CSV later than they did (an empty text there is the JSON's missing field).
struct Field {
    // Both the JSON key and the CSV heading, so a rename here changes the two reports together.
    const char* Name;
    // Plain function pointers, to which the table's lambdas convert only because they capture
    // nothing; a field draws on its record alone.
    Document (*Json)(const fleet::Record&);
    std::string (*Csv)(const fleet::Record&);
    bool Optional = false;
};

// In the reports' order; new fields go last.
const Field kFields[] = {
    {"host", [](const fleet::Record& r) { return Document(r.Camera.Host); },
     [](const fleet::Record& r) { return r.Camera.Host; }},
    {"port", [](const fleet::Record& r) { return Document(r.Camera.Port); },
     [](const fleet::Record& r) { return std::to_string(r.Camera.Port); }},
    {"model", [](const fleet::Record& r) { return TextOrNull(r.Model); },
     [](const fleet::Record& r) { return r.Model; }},
    {"version", [](const fleet::Record& r) { return TextOrNull(r.Version); },
     [](const fleet::Record& r) { return r.Version; }},
    {"version_after", [](const fleet::Record& r) { return TextOrNull(r.VersionAfter); },
     [](const fleet::Record& r) { return r.VersionAfter; }},
    {"outcome", [](const fleet::Record& r) { return Document(fleet::OutcomeName(r.Result)); },
     [](const fleet::Record& r) { return std::string(fleet::OutcomeName(r.Result)); }},
    {"message", [](const fleet::Record& r) { return Document(r.Message); },
     [](const fleet::Record& r) { return r.Message; }},
    {"seconds", [](const fleet::Record& r) { return Document(Rounded(r.Seconds)); }, SecondsText},
    {"bytes", [](const fleet::Record& r) { return Document(r.Bytes); },
     [](const fleet::Record& r) { return std::to_string(r.Bytes); }},
    {"product", [](const fleet::Record& r) { return TextOrNull(r.Product); },
     [](const fleet::Record& r) { return r.Product; }},
    {"build", [](const fleet::Record& r) { return TextOrNull(r.Build); },
     [](const fleet::Record& r) { return r.Build; }},
    {"attempts", [](const fleet::Record& r) { return Document(r.Attempts); },
     [](const fleet::Record& r) { return std::to_string(r.Attempts); }},
    {"scheme", [](const fleet::Record& r) { return Document(fleet::SchemeName(r.Camera.Scheme)); },
     [](const fleet::Record& r) { return std::string(fleet::SchemeName(r.Camera.Scheme)); }},
    {"auth", [](const fleet::Record& r) { return TextOrNull(r.Auth); },
     [](const fleet::Record& r) { return r.Auth; }},
    {"interface", [](const fleet::Record& r) { return TextOrNull(r.Camera.Interface); },
     [](const fleet::Record& r) { return r.Camera.Interface; }, true},
    {"reason", [](const fleet::Record& r) { return TextOrNull(fleet::ReasonWord(r.Why)); },
     [](const fleet::Record& r) { return std::string(fleet::ReasonWord(r.Why)); }},
    {"package", [](const fleet::Record& r) { return TextOrNull(r.Package); },
     [](const fleet::Record& r) { return r.Package; }},
    {"wave", [](const fleet::Record& r) { return TextOrNull(r.Wave); },
     [](const fleet::Record& r) { return r.Wave; }},
};

}  // namespace

// The object keys are the names in kFields, and no records give an empty list. The message is
// written as the record holds it, so the explanation of a 401 is there only if the records went
// through Explained first.
std::string Json(const std::vector<fleet::Record>& records) {
    auto list = Document::array();
    for (const fleet::Record& r : records) {
        Document item = Document::object();
        for (const Field& f : kFields) {
            Document value = f.Json(r);
            // A null in a field that is not Optional stays as a null member, so a reader finds
            // that key in each object.
            if (f.Optional && value.is_null()) continue;
            item[f.Name] = std::move(value);
        }
        list.push_back(std::move(item));
    }
    return Dump(list);
}

std::string CsvField(const std::string& text) {
    // Text with none of these four characters goes out bare, an empty text as nothing at all.
    // Otherwise it is wrapped in quotes and each inner quote is doubled: 5" lens becomes "5""
    // lens".
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// The columns are chosen once and serve both the header and the rows, so the two stay in step. No
// records give the header line alone.
std::string Csv(const std::vector<fleet::Record>& records) {
    // The CSV's columns: the JSON's order, the optional fields last.
    std::vector<const Field*> columns;
    for (const Field& f : kFields) {
        if (!f.Optional) columns.push_back(&f);
    }
    // Two passes keep the table's order within each group: interface stands before reason in
    // kFields but comes after wave here.
    for (const Field& f : kFields) {
        if (f.Optional) columns.push_back(&f);
    }
    std::string out;
    for (const Field* f : columns) {
        if (!out.empty()) out += ',';
        out += f->Name;
    }
    out += "\r\n";
    for (const fleet::Record& r : records) {
        // The header's test for an empty text would not do here, as out already holds the earlier
        // lines. With the flag, an empty first field still gets its comma and the columns stay
        // aligned.
        bool first = true;
        for (const Field* f : columns) {
            if (!first) out += ',';
            first = false;
            out += CsvField(f->Csv(r));
        }
        out += "\r\n";
    }
    return out;
}

std::string SummaryLine(const std::vector<fleet::Record>& records) {
    // One update among the records is enough for "updated", which then also words the successes of
    // other commands in the same list.
    const bool update = std::any_of(records.begin(), records.end(), [](const fleet::Record& r) {
        return r.Command == fleet::Action::Update;
    });
    // In the order they are shown; only parts with a count.
    enum Part {
        Done,
        Planned,
        Current,
        Failed,
        Canary,
        Wave,
        Paused,
        Halted,
        Same,
        Product,
        Journal,
        Skipped,
        Cut,
        // Not a part but the number of them, which sizes names and counts, so it has to stay last.
        N
    };
    // Indexed by Part, so the order must follow the enum; a part without a text here would leave a
    // null pointer to be appended to the line.
    const char* const names[N] = {update ? "updated" : "succeeded",
                                  "would be updated",
                                  "already current",
                                  "failed",
                                  "not started (canary failed)",
                                  "not started (wave failed)",
                                  "not started (paused)",
                                  "not started (halted)",
                                  "not started (same camera)",
                                  "not for this product",
                                  "not started (journal failed)",
                                  "skipped",
                                  "interrupted"};
    const auto SkipPart = [](fleet::Reason why) {
        switch (why) {
            case fleet::Reason::CanaryFailed:
                return Canary;
            case fleet::Reason::WaveFailed:
                return Wave;
            case fleet::Reason::Paused:
                return Paused;
            case fleet::Reason::Halted:
                return Halted;
            case fleet::Reason::SameCamera:
                return Same;
            case fleet::Reason::OtherProduct:
                return Product;
            case fleet::Reason::JournalFailed:
                return Journal;
            // Reasons without a part of their own, such as LookupFailed or DoneEarlier, are
            // counted together as skipped.
            default:
                return Skipped;
        }
    };
    size_t counts[N] = {};
    for (const fleet::Record& r : records) {
        switch (r.Result) {
            case fleet::Outcome::Success:
                ++counts[Done];
                break;
            case fleet::Outcome::Current:
                ++counts[Current];
                break;
            case fleet::Outcome::Planned:
                ++counts[Planned];
                break;
            case fleet::Outcome::Failure:
                ++counts[Failed];
                break;
            case fleet::Outcome::Skipped:
                // The reason is looked at only for skipped records; a Failure counts as failed
                // whatever its Why.
                ++counts[SkipPart(r.Why)];
                break;
            // A record still pending when the line is made counts as interrupted. With this case
            // each outcome lands in exactly one part, so the counts add up to the number of
            // records.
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
        // Two updated records and one skipped as Halted give "2 updated, 1 not started (halted)".
        line += std::to_string(counts[part]) + " " + names[part];
    }
    // The line is empty only for an empty list, since each record raises one count.
    return line.empty() ? "no camera" : line;
}

std::string FailureMessage(const fleet::Record& r) {
    if (r.Result != fleet::Outcome::Failure || r.HttpStatus != 401) return r.Message;
    const char* account = r.MakerAccount ? "maker" : "admin";
    std::string whose;
    if (r.User.empty()) {
        whose = std::string("with no user for the ") + account + " account";
    } else if (!r.MakerAccount && r.User == "admin") {
        // Only the admin account has this short form; a maker account named admin still reads "for
        // the maker account admin".
        whose = "for admin";
    } else {
        whose = std::string("for the ") + account + " account " + r.User;
    }
    // Message "Upload failed" for maker user root with a password becomes "Upload failed: wrong
    // user or password (HTTP 401) for the maker account root". An empty user gets the same middle
    // part even when NoPassword is set.
    std::string text = r.Message;
    // A camera that asks for a password when none was set has not been sent a wrong one.
    text += !r.User.empty() && r.NoPassword ? ": no password set (HTTP 401) "
                                            : ": wrong user or password (HTTP 401) ";
    text += whose;
    return text;
}

// Changes only the message of its own copy. Apply it once: outcome and status stay as they were,
// so a second pass would append the 401 text again.
fleet::Record Explained(fleet::Record record) {
    record.Message = FailureMessage(record);
    return record;
}

// Order and number of records are kept, and SummaryLine gives the same line before and after, as
// it does not read messages.
std::vector<fleet::Record> Explained(std::vector<fleet::Record> records) {
    for (fleet::Record& r : records) r.Message = FailureMessage(r);
    return records;
}

}  // namespace report
