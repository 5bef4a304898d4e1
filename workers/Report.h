#pragma once
// A run's records as the machine-readable report: the same bytes from every front end.
#include <string>
#include <vector>

#include "workers/Fleet.h"

namespace report {

// One document, a list with one object per camera (host, port, model, version, version_after,
// outcome, message, seconds, bytes, product, build, attempts, scheme, auth; interface when
// known). scheme is "http" or "https"; auth "basic", "digest" or null (never asked).
std::string Json(const std::vector<fleet::Record>& records);
// RFC 4180: a header line, one record a camera, CR LF line ends.
std::string Csv(const std::vector<fleet::Record>& records);
// Quotes a CSV field when it holds a comma, a quote, CR or LF.
std::string CsvField(const std::string& text);

}  // namespace report
