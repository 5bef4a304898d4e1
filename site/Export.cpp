/*
 * Settles a report's path and format by extension first and chosen type second, then hands the
 * records to the writer of that format.
 */
#include "site/Export.h"

#include "workers/Report.h"

namespace site {

ExportTarget ChooseExport(const QString& path, const QString& filter) {
    ExportTarget target;
    target.Path = path;
    if (path.endsWith(".json", Qt::CaseInsensitive)) {
        target.Format = ReportFormat::Json;
    } else if (path.endsWith(".csv", Qt::CaseInsensitive)) {
        target.Format = ReportFormat::Csv;
    } else {
        target.Format = filter == kJsonFilter ? ReportFormat::Json : ReportFormat::Csv;
        // Appends rather than replaces: "a.txt" with the CSV type becomes "a.txt.csv", and
        // Extended tells the caller the path changed.
        target.Path += target.Format == ReportFormat::Json ? ".json" : ".csv";
        target.Extended = true;
    }
    return target;
}

std::string ReportText(const std::vector<fleet::Record>& records, ReportFormat format) {
    return format == ReportFormat::Json ? report::Json(records) : report::Csv(records);
}

}  // namespace site
