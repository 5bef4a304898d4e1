#pragma once
// Every camera of the site, one row each, with what the last command on it found. Worker threads
// hand in records and finds through Post and PostFound (any thread); the window's timer applies
// them with Flush in one batch, so that a thousand cameras changing at once cost one repaint a
// tick rather than one a change.
#include <QAbstractTableModel>
#include <QStringList>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "workers/Record.h"

namespace site {

enum Column {
    kAddress,
    kInterface,
    kModel,
    kProduct,
    kVersion,
    kStage,
    kProgress,
    kOutcome,
    kPackage,  // the package files sent, or (planned) to be sent
    kWave,
    kMessage,
    kColumnCount
};

// The column's name in the filter language and the header ("address", "Address").
QString ColumnKey(int column);
QString ColumnTitle(int column);

// Camera text for a table cell: C0 controls and DEL shown as \xNN, C1 controls, format
// characters (such as U+202E, which reorders what follows) and the line and paragraph
// separators as \uNNNN (\UNNNNNNNN beyond U+FFFF); invalid UTF-8 replaced.
QString CellText(const std::string& text);

// The build a record names: the version read after the restart without its "<product>-", else
// the one read before.
std::string BuildOf(const fleet::Record& record, const std::string& product);

class CameraModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    // The sort key (zero-padded addresses, progress as a number) and the progress bar's value
    // (0-100, -1 for none) with its text in DisplayRole.
    static constexpr int kSortRole = Qt::UserRole;
    static constexpr int kProgressRole = Qt::UserRole + 1;
    // The row's fleet::Outcome as an int; -1 while it has none (never worked on, or working).
    // The outcome and message cells also give its icon (DecorationRole, the outcome cell) and
    // colour (ForegroundRole; none where the palette's text serves).
    static constexpr int kOutcomeRole = Qt::UserRole + 2;

    explicit CameraModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends the cameras not listed yet (same host and port); a listed one found on an
    // interface gets it. Returns how many rows were added.
    int Add(const std::vector<fleet::Target>& targets);
    // Removes the rows (source rows, any order).
    void Remove(std::vector<int> rows);
    // Every row gone, with what was posted for them; not while a command or a search posts.
    void Clear();
    fleet::Target Camera(int row) const { return rows_.at(row).Camera; }
    // Every cell's text, for the filter.
    QStringList Cells(int row) const;

    // A command starts on these rows: their last record is replaced by a waiting one.
    void Begin(const std::vector<int>& rows, fleet::Action action);
    // How many of the rows a command has finished; how many of them ended with outcome.
    size_t CountDone(const std::vector<int>& rows) const;
    size_t CountOutcome(const std::vector<int>& rows, fleet::Outcome outcome) const;
    // The rows' records for the report: those a command worked on as it left them, others as
    // pending. A camera its record never started (never worked on, not started, interrupted
    // before it began) carries the model, product and version the table shows for it.
    std::vector<fleet::Record> Records(const std::vector<int>& rows) const;

    // Any thread: the newest record of a row (earlier ones not yet applied are dropped), and
    // cameras found.
    void Post(int row, const fleet::Record& record);
    void PostFound(const fleet::Target& target);
    // The UI thread: applies what was posted; one dataChanged for the rows changed, one insert
    // for the cameras found. Returns how many records and finds it applied.
    size_t Flush();

  signals:
    // The list itself changed (a camera added or removed, an interface learnt), not a record.
    void CamerasChanged();

  private:
    struct Row {
        fleet::Target Camera;
        fleet::Record Last;
        bool Worked = false;
        // What the camera told last, kept across commands that do not read it.
        std::string Model, Product, Build;
        std::string Version;  // "<product>-<build>", as records carry it
        QString AddressKey;   // made once: sorting asks for it again and again
    };
    QString Text(const Row& row, int column) const;
    // The row's outcome; nothing while it has none.
    static std::optional<fleet::Outcome> Ended(const Row& row);
    void Apply(Row& row, const fleet::Record& record);

    std::vector<Row> rows_;
    std::unordered_map<std::string, int> listed_;  // "host:port" of every row -> its row
    std::mutex lock_;
    std::unordered_map<int, fleet::Record> pending_;  // under lock_
    std::vector<fleet::Target> found_;                // under lock_
};

}  // namespace site
