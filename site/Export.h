#pragma once
// Where Export report writes and in which format, from the name and the type chosen in the save
// dialog, decided apart from the dialog so that it can be checked without one.
#include <QString>
#include <string>
#include <vector>

#include "workers/Record.h"

namespace site {

enum class ReportFormat { Csv, Json };

// The save dialog's types, in its order (CSV first: the default).
inline constexpr const char* kCsvFilter = "CSV (*.csv)";
inline constexpr const char* kJsonFilter = "JSON (*.json)";

struct ExportTarget {
    QString Path;
    ReportFormat Format = ReportFormat::Csv;
    // The extension was added to the name as typed.
    bool Extended = false;
};

// A name ending in .csv or .json (any case) is written in that format whatever type was chosen:
// the name typed says what the file is. Any other name takes the chosen type's format and its
// extension ("report" and "site-1.2" become "report.json" and "site-1.2.json"); an unknown or
// empty filter counts as CSV.
ExportTarget ChooseExport(const QString& path, const QString& filter);

// The report of records in format: tarnwick-cli's --format csv or json bytes.
std::string ReportText(const std::vector<fleet::Record>& records, ReportFormat format);

}  // namespace site
