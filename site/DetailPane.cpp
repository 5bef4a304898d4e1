/*
 * Puts the table's current row into words and keeps that text in step with the view. The model's
 * and the selection's signals lead to Refresh, which builds the text anew from the cells' display
 * text and compares it with what is shown. The pane keeps no copy of the row, so the table's model
 * stays the only source.
 */
#include "site/DetailPane.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QTableView>

#include "site/CameraModel.h"

namespace site {

// Without a current row the index's row is -1, and the empty text lets the placeholder show.
QString DetailText(const QAbstractItemModel& model, int row) {
    if (row < 0 || row >= model.rowCount()) return {};
    // The cells' own text: camera text already escaped as the table shows it.
    const auto cell = [&](int column) { return model.index(row, column).data().toString(); };
    QStringList about;
    for (const int column : {kModel, kProduct, kVersion, kInterface}) {
        if (!cell(column).isEmpty()) about << ColumnTitle(column) + " " + cell(column);
    }
    QString text = cell(kAddress);
    if (!about.isEmpty()) text += " - " + about.join(", ");
    QString outcome = cell(kOutcome);
    // Falls back from outcome to stage to fixed words, so a row still being worked on shows its
    // stage here.
    if (outcome.isEmpty()) outcome = cell(kStage).isEmpty() ? "not worked on" : cell(kStage);
    text += "\nOutcome: " + outcome;
    for (const int column : {kPackage, kWave}) {
        if (!cell(column).isEmpty())
            text += "; " + ColumnTitle(column).toLower() + " " + cell(column);
    }
    if (!cell(kMessage).isEmpty()) text += "\nMessage: " + cell(kMessage);
    return text;
}

DetailPane::DetailPane(QTableView& table, QWidget* parent) : QPlainTextEdit(parent), table_(table) {
    setAccessibleName("Camera details");
    setReadOnly(true);
    // Comes after setReadOnly, which sets interaction flags of its own.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::StrongFocus);
    // Tab moves on rather than into the text.
    setTabChangesFocus(true);
    setPlaceholderText("The current camera's address, outcome and whole message show here");
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Four lines: a long message wraps onto the lines below it.
    setFixedHeight(fontMetrics().lineSpacing() * 4 + 2 * frameWidth() +
                   static_cast<int>(document()->documentMargin() * 2));
    // The table must have its model by now: these connections hold to the model and selection
    // model it has at this moment.
    QAbstractItemModel* model = table_.model();
    connect(table_.selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this] { Refresh(); });
    connect(model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex& first, const QModelIndex& last) {
                // With no current row this is -1, which lies in no changed range.
                const int row = table_.currentIndex().row();
                if (row >= first.row() && row <= last.row()) Refresh();
            });
    connect(model, &QAbstractItemModel::layoutChanged, this, [this] { Refresh(); });
    connect(model, &QAbstractItemModel::rowsRemoved, this, [this] { Refresh(); });
    // A reset clears the current index without a currentChanged, so it needs its own connection.
    connect(model, &QAbstractItemModel::modelReset, this, [this] { Refresh(); });
}

void DetailPane::Refresh() {
    const QString text = DetailText(*table_.model(), table_.currentIndex().row());
    // Set only when it changed: a new text would lose what the user selected in it.
    if (text != toPlainText()) setPlainText(text);
}

}  // namespace site
