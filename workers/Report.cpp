// The report's JSON and CSV: camera text kept as it came, for programs (JSON escaped by its own
// rules, CSV quoted by RFC 4180). Every front end that exports a run writes these bytes.
#include "workers/Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace report {
namespace {

using Document = nlohmann::ordered_json;

Document TextOrNull(const std::string& text) {
    return text.empty() ? Document(nullptr) : Document(text);
}

double Rounded(double seconds) {
    return std::round(seconds * 1000.0) / 1000.0;
}

std::string Dump(const Document& list) {
    // Replaces invalid UTF-8 from a camera rather than failing the whole report.
    return list.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
}

}  // namespace

std::string Json(const std::vector<fleet::Record>& records) {
    auto list = Document::array();
    for (const fleet::Record& r : records) {
        Document item = {
            {"host", r.Camera.Host},
            {"port", r.Camera.Port},
            {"model", TextOrNull(r.Model)},
            {"version", TextOrNull(r.Version)},
            {"version_after", TextOrNull(r.VersionAfter)},
            {"outcome", fleet::OutcomeName(r.Result)},
            {"message", r.Message},
            {"seconds", Rounded(r.Seconds)},
            {"bytes", r.Bytes},
            {"product", TextOrNull(r.Product)},
            {"build", TextOrNull(r.Build)},
            {"attempts", r.Attempts},
            {"scheme", fleet::SchemeName(r.Camera.Scheme)},
            {"auth", TextOrNull(r.Auth)},
        };
        if (!r.Camera.Interface.empty()) item["interface"] = r.Camera.Interface;
        list.push_back(std::move(item));
    }
    return Dump(list);
}

std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string Csv(const std::vector<fleet::Record>& records) {
    std::string out =
        "host,port,model,version,version_after,outcome,message,seconds,bytes,product,build,"
        "attempts,scheme,auth\r\n";
    for (const fleet::Record& r : records) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", r.Seconds);
        out += CsvField(r.Camera.Host) + "," + std::to_string(r.Camera.Port) + "," +
               CsvField(r.Model) + "," + CsvField(r.Version) + "," + CsvField(r.VersionAfter) +
               "," + fleet::OutcomeName(r.Result) + "," + CsvField(r.Message) + "," + seconds +
               "," + std::to_string(r.Bytes) + "," + CsvField(r.Product) + "," + CsvField(r.Build) +
               "," + std::to_string(r.Attempts) + "," + fleet::SchemeName(r.Camera.Scheme) + "," +
               r.Auth + "\r\n";
    }
    return out;
}

std::string SummaryLine(const std::vector<fleet::Record>& records) {
    const bool update = std::any_of(records.begin(), records.end(), [](const fleet::Record& r) {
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
    for (const fleet::Record& r : records) {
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

std::string FailureMessage(const fleet::Record& r) {
    if (r.Result != fleet::Outcome::Failure || r.HttpStatus != 401) return r.Message;
    const char* account = r.MakerAccount ? "maker" : "admin";
    std::string whose;
    if (r.User.empty()) {
        whose = std::string("with no user for the ") + account + " account";
    } else if (!r.MakerAccount && r.User == "admin") {
        whose = "for admin";
    } else {
        whose = std::string("for the ") + account + " account " + r.User;
    }
    std::string text = r.Message;
    text += ": wrong user or password (HTTP 401) ";
    text += whose;
    return text;
}

fleet::Record Explained(fleet::Record record) {
    record.Message = FailureMessage(record);
    return record;
}

std::vector<fleet::Record> Explained(std::vector<fleet::Record> records) {
    for (fleet::Record& r : records) r.Message = FailureMessage(r);
    return records;
}

}  // namespace report
