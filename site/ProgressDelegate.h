#pragma once
// Draws the progress column as a bar: the upload by its bytes, the installation as a full bar
// with its seconds.
#include <QStyledItemDelegate>

namespace site {

class ProgressDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};

}  // namespace site
