#pragma once
// A run's records as the machine-readable report: the same bytes from every front end.
#include <string>
#include <vector>

#include "workers/Record.h"

namespace report {

// One document, a list with one object per camera (host, port, model, version, version_after,
// outcome, message, seconds, bytes, product, build, attempts, scheme, auth; interface when
// known; reason). scheme is "http" or "https"; auth "basic", "digest" or null (never asked);
// reason the record's fleet::ReasonWord, null while it has none.
std::string Json(const std::vector<fleet::Record>& records);
// RFC 4180: a header line, one record a camera, CR LF line ends; the JSON's fields in the same
// order, but interface last (empty when not known).
std::string Csv(const std::vector<fleet::Record>& records);
// Quotes a CSV field when it holds a comma, a quote, CR or LF.
std::string CsvField(const std::string& text);

// The run in one line: "12 updated, 3 already current, 2 failed, 5 not started (halted)", only
// the counts that are not zero; "no camera" for none. Counted by outcome and reason.
std::string SummaryLine(const std::vector<fleet::Record>& records);

// The record's message, and for a failure the camera answered with 401 ": wrong user or
// password (HTTP 401) for admin" (the admin account under its usual name), "... for the admin
// account NAME" or "... for the maker account NAME"; ": no password set (HTTP 401) ..." instead
// when that account had no password to send. Never a password.
std::string FailureMessage(const fleet::Record& record);
// The records with FailureMessage as their message, for every view and report.
fleet::Record Explained(fleet::Record record);
std::vector<fleet::Record> Explained(std::vector<fleet::Record> records);

}  // namespace report
