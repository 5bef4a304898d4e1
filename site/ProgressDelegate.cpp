/*
 * Paints a cell as a progress bar in the widget's style when its model gives a value, and as an
 * ordinary cell otherwise.
 */
#include "site/ProgressDelegate.h"

#include <QApplication>
#include <QStyleOptionProgressBar>

#include "site/CameraModel.h"

namespace site {

void ProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const int value = index.data(CameraModel::kProgressRole).toInt();
    // -1 marks a row without progress; a bar at 0 would look like work begun.
    if (value < 0) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    bar.rect = option.rect.adjusted(2, 2, -2, -2);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = value;
    bar.text = index.data(Qt::DisplayRole).toString();
    bar.textVisible = true;
    // The style reads the bar's direction from State_Horizontal, while the view's own state
    // carries flags such as enabled.
    bar.state = option.state | QStyle::State_Horizontal;
    const QWidget* widget = option.widget;
    QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, widget);
}

}  // namespace site
