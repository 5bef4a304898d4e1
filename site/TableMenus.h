#pragma once
// The camera table as users work it: a menu of commands on the rows (right click, the menu key
// or Shift+F10), a column chooser on the header, Home and End to the first and last row, and the
// window's shortcuts kept from the text boxes that would take them.
#include <QList>
#include <QObject>
#include <QTableView>

class QAction;
class QHeaderView;
class QMenu;

namespace site {

// title with a mnemonic on its first letter that taken does not hold yet (taken then holds it), so
// that the entries of one menu each have their own; unchanged when every letter is taken.
QString WithMnemonic(QString title, QString& taken);

class CameraTable : public QTableView {
    Q_OBJECT
  public:
    // fixedColumn: the column that is never hidden and that Home and End keep in view.
    CameraTable(int fixedColumn, QWidget* parent = nullptr);

    // The commands of the rows' menu, in order (nullptr: a separator).
    void SetRowActions(const QList<QAction*>& actions);
    // The rows' menu for a right click at pos (viewport coordinates): the row there selected
    // first unless it already is. Null where there is no row.
    QMenu* RowMenuAt(const QPoint& pos);
    // The column chooser as the header's right click shows it.
    QMenu* ColumnMenu();
    // One checkable entry a column, named by its heading; the fixed column's always checked.
    void FillColumnMenu(QMenu* menu);

  protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    int fixed_;
    QMenu* rowMenu_;
    QMenu* columnMenu_;
};

// Keeps the window's shortcuts from a text box, which would otherwise take those it has a use
// of its own for (Ctrl+U clears a line edit on X11): every key of the window's actions reaches
// the window, but for those that edit text (Delete, Ctrl+A, Ctrl+C and the like).
class WindowKeys : public QObject {
    Q_OBJECT
  public:
    explicit WindowKeys(QWidget* window);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* window_;
};

}  // namespace site
