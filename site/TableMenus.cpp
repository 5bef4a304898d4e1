#include "site/TableMenus.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>

namespace site {

QString WithMnemonic(QString title, QString& taken) {
    for (qsizetype i = 0; i < title.size(); ++i) {
        const QChar letter = title[i].toLower();
        if (letter.isLetter() && !taken.contains(letter)) {
            taken += letter;
            title.insert(i, '&');
            break;
        }
    }
    return title;
}

CameraTable::CameraTable(int fixedColumn, QWidget* parent)
    : QTableView(parent), fixed_(fixedColumn) {
    rowMenu_ = new QMenu("Cameras", this);
    rowMenu_->setAccessibleName("Camera menu");
    columnMenu_ = new QMenu("Columns", this);
    columnMenu_->setAccessibleName("Column chooser");
    connect(columnMenu_, &QMenu::aboutToShow, this, [this] { FillColumnMenu(columnMenu_); });
    QHeaderView* header = horizontalHeader();
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& pos) {
        columnMenu_->popup(horizontalHeader()->viewport()->mapToGlobal(pos));
    });
}

void CameraTable::SetRowActions(const QList<QAction*>& actions) {
    rowMenu_->clear();
    for (QAction* action : actions) {
        if (action == nullptr) {
            rowMenu_->addSeparator();
        } else {
            rowMenu_->addAction(action);
        }
    }
}

QMenu* CameraTable::RowMenuAt(const QPoint& pos) {
    const QModelIndex at = indexAt(pos);
    if (!at.isValid()) return nullptr;
    // As in any list: a right click on a row outside the selection makes it the selection, one on
    // a selected row keeps the selection the commands are about.
    const auto keep = selectionModel()->isSelected(at)
                          ? QItemSelectionModel::NoUpdate
                          : QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows;
    selectionModel()->setCurrentIndex(at, keep);
    return rowMenu_;
}

QMenu* CameraTable::ColumnMenu() {
    FillColumnMenu(columnMenu_);
    return columnMenu_;
}

void CameraTable::FillColumnMenu(QMenu* menu) {
    menu->clear();
    QHeaderView* header = horizontalHeader();
    QString taken;
    for (int visual = 0; visual < header->count(); ++visual) {
        const int column = header->logicalIndex(visual);
        auto* action = menu->addAction(WithMnemonic(
            model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString(), taken));
        action->setCheckable(true);
        action->setChecked(!header->isSectionHidden(column));
        // The address names the camera: a row without it would be no one's.
        action->setEnabled(column != fixed_);
        connect(action, &QAction::toggled, header,
                [header, column](bool shown) { header->setSectionHidden(column, !shown); });
    }
}

QModelIndex CameraTable::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (action != MoveHome && action != MoveEnd) return QTableView::moveCursor(action, modifiers);
    // Rows are what is selected: Home and End go to the first and last row (the table's own
    // move to the first or last column would scroll the address out of view), and the current
    // cell moves to the address so that the view scrolls back to it.
    const int rows = model() != nullptr ? model()->rowCount(rootIndex()) : 0;
    if (rows == 0) return {};
    return model()->index(action == MoveHome ? 0 : rows - 1, fixed_, rootIndex());
}

void CameraTable::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Mouse) {
        if (QMenu* menu = RowMenuAt(event->pos())) menu->exec(event->globalPos());
        return;
    }
    // From the keyboard: the current row's menu, beside its address.
    QModelIndex current = currentIndex();
    if (!current.isValid()) {
        const QModelIndexList selected = selectionModel()->selectedRows(fixed_);
        if (selected.isEmpty()) return;
        current = selected.first();
    }
    scrollTo(current.siblingAtColumn(fixed_));
    const QRect cell = visualRect(current.siblingAtColumn(fixed_));
    if (QMenu* menu = RowMenuAt(cell.center()))
        menu->exec(viewport()->mapToGlobal(cell.bottomLeft()));
}

void CameraTable::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier) {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(), mapToGlobal(QPoint()));
        contextMenuEvent(&menu);
        return;
    }
    QTableView::keyPressEvent(event);
}

WindowKeys::WindowKeys(QWidget* window) : QObject(window), window_(window) {}

bool WindowKeys::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ShortcutOverride && event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto* key = static_cast<QKeyEvent*>(event);
    for (const QKeySequence::StandardKey editing :
         {QKeySequence::Delete, QKeySequence::Backspace, QKeySequence::SelectAll,
          QKeySequence::Copy, QKeySequence::Cut, QKeySequence::Paste, QKeySequence::Undo,
          QKeySequence::Redo}) {
        if (key->matches(editing)) return false;
    }
    const QKeySequence pressed(key->keyCombination());
    // Not the box's: the override refused, the window's shortcut runs; a press that comes
    // anyway (its action disabled) goes nowhere rather than into the text.
    for (const QAction* action : window_->actions()) {
        if (action->shortcuts().contains(pressed)) return true;
    }
    return false;
}

}  // namespace site
