/*
 * Keeps the table of cameras that a Qt view shows, one row per host and port, with the latest
 * record of work on each. Post and PostFound only queue news under lock_; Flush takes the queues
 * over, applies the records to their rows, adds the cameras found and emits the signals. rows_ and
 * listed_ are used without the lock, so everything but Post and PostFound belongs on the model's
 * own thread. Begin resets rows for a new command before its records arrive. listed_ maps host and
 * port to a row number and must follow every change of row positions.
 */
#include "site/CameraModel.h"

#include <QBrush>
#include <QGuiApplication>
#include <algorithm>

#include "site/OutcomeStyle.h"
#include "workers/Report.h"

namespace site {
namespace {

// Both arrays are indexed by column number, so their order must match the column constants that
// Text switches on.
const char* const kKeys[kColumnCount] = {"address", "interface", "model",    "product",
                                         "version", "stage",     "progress", "outcome",
                                         "package", "wave",      "message"};
const char* const kTitles[kColumnCount] = {"Address", "Interface", "Model",    "Product",
                                           "Version", "Stage",     "Progress", "Outcome",
                                           "Package", "Wave",      "Message"};

// Dotted addresses sort by number: each part padded to three digits, the port to five.
QString AddressKey(const fleet::Target& t) {
    QString key;
    const QStringList parts = QString::fromStdString(t.Host).split('.');
    bool numeric = parts.size() == 4;
    for (const QString& p : parts) {
        bool ok = false;
        p.toUInt(&ok);
        numeric = numeric && ok;
    }
    key = numeric ? QString("%1.%2.%3.%4")
                        .arg(parts[0].toUInt(), 3, 10, QChar('0'))
                        .arg(parts[1].toUInt(), 3, 10, QChar('0'))
                        .arg(parts[2].toUInt(), 3, 10, QChar('0'))
                        .arg(parts[3].toUInt(), 3, 10, QChar('0'))
                  : QString::fromStdString(t.Host);
    return key + QString(":%1").arg(t.Port, 5, 10, QChar('0'));
}

// The upload by its bytes; the rest of the work as a full bar naming its stage.
int ProgressValue(const fleet::Record& r) {
    // 50 of 200 bytes gives 25. The test of Total avoids a division by zero while the size is not
    // known; -1 stands for no progress to show.
    if (r.Phase == fleet::Stage::Uploading && r.Total > 0)
        return static_cast<int>(r.Bytes * 100 / r.Total);
    if (r.Phase == fleet::Stage::Installing || r.Phase == fleet::Stage::Verifying) return 100;
    return -1;
}

// c in upper-case hexadecimal, at least digits long.
QString Hex(char32_t c, int digits) {
    return QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(digits, '0');
}

}  // namespace

QString ColumnKey(int column) {
    return column >= 0 && column < kColumnCount ? kKeys[column] : "";
}

QString ColumnTitle(int column) {
    return column >= 0 && column < kColumnCount ? kTitles[column] : "";
}

QString CellText(const std::string& text) {
    const QString decoded = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QString shown;
    shown.reserve(decoded.size());
    for (const char32_t c : decoded.toUcs4()) {
        if (c < 0x20 || c == 0x7f) {
            shown += "\\x" + Hex(c, 2);
        } else if ((c >= 0x80 && c <= 0x9f) || c == 0x2028 || c == 0x2029 ||
                   QChar::category(c) == QChar::Other_Format) {
            // C1 controls and what reorders or hides text (a right-to-left override turns the
            // rest of the row around): the code point, as the command line shows it.
            shown += c > 0xffff ? "\\U" + Hex(c, 8) : "\\u" + Hex(c, 4);
        } else {
            shown += QString::fromUcs4(&c, 1);
        }
    }
    return shown;
}

// The version read after the work wins over the record's Build. With product "cam", "cam-1.2"
// gives "1.2"; without that prefix the version is returned whole.
std::string BuildOf(const fleet::Record& r, const std::string& product) {
    if (!r.VersionAfter.empty()) {
        const std::string prefix = product + "-";
        if (!product.empty() && r.VersionAfter.rfind(prefix, 0) == 0)
            return r.VersionAfter.substr(prefix.size());
        return r.VersionAfter;
    }
    return r.Build;
}

CameraModel::CameraModel(QObject* parent) : QAbstractTableModel(parent) {}

int CameraModel::rowCount(const QModelIndex& parent) const {
    // A table has no children: a valid parent is a cell, and for it Qt expects a count of zero.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int CameraModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

// The texts for display, for sorting most columns and for Cells all come from here. Stage,
// progress and outcome stay empty until Begin has marked the row as worked.
QString CameraModel::Text(const Row& row, int column) const {
    const fleet::Record& r = row.Last;
    switch (column) {
        case kAddress:
            return CellText(fleet::TargetText(row.Camera));
        case kInterface:
            return CellText(row.Camera.Interface);
        case kModel:
            return CellText(row.Model);
        case kProduct:
            return CellText(row.Product);
        case kVersion:
            return CellText(row.Build);
        case kStage:
            return row.Worked ? fleet::StageName(r.Phase) : "";
        case kProgress: {
            if (!row.Worked) return "";
            if (r.Phase == fleet::Stage::Uploading && r.Total > 0)
                return QString("%1%").arg(ProgressValue(r));
            // The camera tells nothing of its progress while it installs.
            if (r.Phase == fleet::Stage::Installing) return "installing";
            if (r.Phase == fleet::Stage::Verifying) return "verifying";
            return "";
        }
        case kOutcome: {
            const std::optional<fleet::Outcome> ended = Ended(row);
            return ended ? fleet::OutcomeName(*ended) : "";
        }
        case kPackage:
            return CellText(r.Package);
        case kWave:
            return CellText(r.Wave);
        case kMessage:
            return CellText(r.Message);
    }
    return "";
}

QVariant CameraModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const Row& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::AccessibleTextRole:
        case Qt::ToolTipRole:
            if (role == Qt::ToolTipRole && index.column() != kMessage) return {};
            return Text(row, index.column());
        case kSortRole:
            if (index.column() == kAddress) return row.AddressKey;
            if (index.column() == kProgress) return row.Worked ? ProgressValue(row.Last) : -1;
            return Text(row, index.column());
        case kProgressRole:
            return row.Worked ? ProgressValue(row.Last) : -1;
        case kOutcomeRole: {
            const std::optional<fleet::Outcome> ended = Ended(row);
            return ended ? static_cast<int>(*ended) : -1;
        }
        case Qt::DecorationRole: {
            const std::optional<fleet::Outcome> ended = Ended(row);
            if (index.column() != kOutcome || !ended) return {};
            return OutcomeIcon(*ended);
        }
        case Qt::ForegroundRole: {
            const std::optional<fleet::Outcome> ended = Ended(row);
            if ((index.column() != kOutcome && index.column() != kMessage) || !ended) return {};
            const QColor colour = OutcomeColor(*ended, QGuiApplication::palette());
            // An empty answer leaves the view its default text colour.
            if (!colour.isValid()) return {};
            return QBrush(colour);
        }
        default:
            return {};
    }
}

// The one test for a finished row: no value before any command, nor while the result is still
// Pending. Icons, colours, the outcome text and CountOutcome rely on it.
std::optional<fleet::Outcome> CameraModel::Ended(const Row& row) {
    if (!row.Worked || row.Last.Result == fleet::Outcome::Pending) return std::nullopt;
    return row.Last.Result;
}

QVariant CameraModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) return ColumnTitle(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

namespace {

// The identity of a camera. The interface is not part of it, so the same address seen on two
// interfaces is one row.
std::string Key(const fleet::Target& t) {
    return t.Host + ":" + std::to_string(t.Port);
}

}  // namespace

// Returns the number of new rows. A camera already listed gets no second row, but may gain the
// interface it lacked; an interface already known is never replaced.
int CameraModel::Add(const std::vector<fleet::Target>& targets) {
    std::vector<fleet::Target> fresh;
    // Catches repeats within targets itself, which listed_ does not know yet; the first one is
    // kept.
    std::unordered_map<std::string, int> added;
    for (const fleet::Target& t : targets) {
        const std::string key = Key(t);
        auto listed = listed_.find(key);
        if (listed != listed_.end()) {
            Row& row = rows_[static_cast<size_t>(listed->second)];
            if (row.Camera.Interface.empty() && !t.Interface.empty()) {
                row.Camera.Interface = t.Interface;
                emit dataChanged(index(listed->second, kInterface),
                                 index(listed->second, kInterface));
                emit CamerasChanged();
            }
        } else if (added.emplace(key, 0).second) {
            fresh.push_back(t);
        }
    }
    // Without new rows the range below would end before it starts, which beginInsertRows does not
    // allow.
    if (fresh.empty()) return 0;
    const int first = static_cast<int>(rows_.size());
    // The range is inclusive: with 3 rows present and 2 new ones it is 3 to 4.
    beginInsertRows({}, first, first + static_cast<int>(fresh.size()) - 1);
    for (fleet::Target& t : fresh) {
        Row row;
        row.Camera = std::move(t);
        row.Last.Camera = row.Camera;
        row.AddressKey = AddressKey(row.Camera);
        listed_[Key(row.Camera)] = static_cast<int>(rows_.size());
        rows_.push_back(std::move(row));
    }
    endInsertRows();
    emit CamerasChanged();
    return static_cast<int>(fresh.size());
}

void CameraModel::Remove(std::vector<int> rows) {
    // Highest row first, so that an erase does not shift the rows still to go. Repeats are dropped
    // because a second erase at the same number would hit the row that moved up.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (int r : rows) {
        if (r < 0 || r >= static_cast<int>(rows_.size())) continue;
        beginRemoveRows({}, r, r);
        rows_.erase(rows_.begin() + r);
        endRemoveRows();
    }
    // The rows behind a removed one have new numbers, so the map is built afresh.
    listed_.clear();
    for (size_t r = 0; r < rows_.size(); ++r) listed_[Key(rows_[r].Camera)] = static_cast<int>(r);
    if (!rows.empty()) emit CamerasChanged();
}

void CameraModel::Clear() {
    beginResetModel();
    rows_.clear();
    listed_.clear();
    {
        // The queues go too, or the next Flush would bring back cameras found before the clearing
        // or apply old records to new rows.
        std::lock_guard<std::mutex> hold(lock_);
        pending_.clear();
        found_.clear();
    }
    endResetModel();
    emit CamerasChanged();
}

QStringList CameraModel::Cells(int row) const {
    QStringList cells;
    for (int c = 0; c < kColumnCount; ++c) cells << Text(rows_.at(static_cast<size_t>(row)), c);
    return cells;
}

// Must run before the new command posts its first record, since it drops whatever is queued for
// these rows.
void CameraModel::Begin(const std::vector<int>& rows, fleet::Action action) {
    {
        // Records of an earlier command still queued must not land on the new one.
        std::lock_guard<std::mutex> hold(lock_);
        for (int r : rows) pending_.erase(r);
    }
    // minmax_element on an empty list returns the end, which must not be dereferenced below.
    if (rows.empty()) return;
    for (int r : rows) {
        Row& row = rows_.at(static_cast<size_t>(r));
        // Only the record is reset. The row's own Model, Product, Build and Version stay, so those
        // cells keep their text until a new record brings other values.
        row.Last = fleet::Record{};
        row.Last.Camera = row.Camera;
        row.Last.Command = action;
        row.Worked = true;
    }
    // One change for all: a signal a row makes the sorting proxy work a thousand times over.
    const auto [low, high] = std::minmax_element(rows.begin(), rows.end());
    // The range spans the lowest to the highest row, so rows between them may be announced without
    // having changed.
    emit dataChanged(index(*low, 0), index(*high, kColumnCount - 1));
}

size_t CameraModel::CountDone(const std::vector<int>& rows) const {
    size_t done = 0;
    for (int r : rows) {
        const Row& row = rows_.at(static_cast<size_t>(r));
        done += row.Worked && row.Last.Phase == fleet::Stage::Done ? 1 : 0;
    }
    return done;
}

size_t CameraModel::CountOutcome(const std::vector<int>& rows, fleet::Outcome outcome) const {
    size_t count = 0;
    // An empty optional equals no outcome, so rows not worked or still pending count for none,
    // even when Pending is asked for.
    for (int r : rows) count += Ended(rows_.at(static_cast<size_t>(r))) == outcome ? 1 : 0;
    return count;
}

std::vector<fleet::Record> CameraModel::Records(const std::vector<int>& rows) const {
    std::vector<fleet::Record> records;
    for (int r : rows) {
        const Row& row = rows_.at(static_cast<size_t>(r));
        fleet::Record record = row.Last;
        // The row's camera may have gained an interface through Add since the record was made.
        record.Camera = row.Camera;
        // Its record read nothing of the camera: what an earlier command read of it, as shown.
        if (record.Attempts == 0) {
            if (record.Model.empty()) record.Model = row.Model;
            if (record.Product.empty()) record.Product = row.Product;
            if (record.Build.empty()) record.Build = row.Build;
            if (record.Version.empty()) record.Version = row.Version;
        }
        records.push_back(std::move(record));
    }
    return records;
}

void CameraModel::Post(int row, const fleet::Record& record) {
    std::lock_guard<std::mutex> hold(lock_);
    // Keeps only the newest record per row: several posts between two calls of Flush cost one
    // update.
    pending_[row] = record;
}

void CameraModel::PostFound(const fleet::Target& target) {
    std::lock_guard<std::mutex> hold(lock_);
    found_.push_back(target);
}

// Fields the record leaves empty do not wipe what an earlier one told. Product is taken over
// before BuildOf runs, because BuildOf strips that name from the version.
void CameraModel::Apply(Row& row, const fleet::Record& record) {
    row.Last = report::Explained(record);
    if (!record.Model.empty()) row.Model = record.Model;
    if (!record.Product.empty()) row.Product = record.Product;
    const std::string build = BuildOf(record, row.Product);
    if (!build.empty()) row.Build = build;
    const std::string& version = record.VersionAfter.empty() ? record.Version : record.VersionAfter;
    if (!version.empty()) row.Version = version;
}

size_t CameraModel::Flush() {
    std::unordered_map<int, fleet::Record> pending;
    std::vector<fleet::Target> found;
    {
        // Swapping empties the queues in a moment, so posting threads do not wait while rows are
        // updated and signals run.
        std::lock_guard<std::mutex> hold(lock_);
        pending.swap(pending_);
        found.swap(found_);
    }
    int first = -1;
    int last = -1;
    for (auto& [r, record] : pending) {
        // The table may have shrunk since the record was posted.
        if (r < 0 || r >= static_cast<int>(rows_.size())) continue;
        Apply(rows_[static_cast<size_t>(r)], record);
        // Records for rows 2 and 7 lead to one signal for rows 2 to 7.
        first = first < 0 ? r : std::min(first, r);
        last = std::max(last, r);
    }
    if (first >= 0) emit dataChanged(index(first, 0), index(last, kColumnCount - 1));
    if (!found.empty()) Add(found);
    // Counts what was queued, including records skipped above and cameras already listed, so it is
    // not the number of rows changed.
    return pending.size() + found.size();
}

}  // namespace site
