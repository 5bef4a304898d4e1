#pragma once
// The current row's whole story under the table: its address, what the camera told, its outcome
// and the message in full, which a table cell cuts at the window's width. Read-only, selectable
// and reached by Tab; it follows the current row and every change of it.
#include <QPlainTextEdit>

class QAbstractItemModel;
class QTableView;

namespace site {

class DetailPane : public QPlainTextEdit {
    Q_OBJECT
  public:
    // table: its model is the window's (sorting, filtering) view of a CameraModel.
    explicit DetailPane(QTableView& table, QWidget* parent = nullptr);
    // Shows the table's current row again.
    void Refresh();

  private:
    QTableView& table_;
};

// The text the pane shows for row of model (a view of a CameraModel); a hint for no row.
QString DetailText(const QAbstractItemModel& model, int row);

}  // namespace site
