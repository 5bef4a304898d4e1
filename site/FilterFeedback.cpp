/*
 * Shows or withdraws the reason a filter text is refused, on this label and on the filter box
 * together. Show is the one place that changes both, and the error it keeps lets a repeated call
 * with the same text return at once.
 */
#include "site/FilterFeedback.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QStyle>

#include "site/OutcomeStyle.h"

namespace site {

FilterFeedback::FilterFeedback(QLineEdit& box, QWidget* parent) : QLabel(parent), box_(box) {
    setAccessibleName("Filter error");
    setWordWrap(true);
    // The reason can quote what was typed, such as "<", which must not be taken for markup.
    setTextFormat(Qt::PlainText);
    // QLabel picks a focus policy of its own here, so the policy below has to be set afterwards.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Reached by Tab from the box, so that the reason can be read and copied without a mouse.
    setFocusPolicy(Qt::StrongFocus);
    setBuddy(&box_);
    icon_ = new QAction(QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical),
                        "The filter cannot be read", this);
    hide();
}

void FilterFeedback::Show(const QString& error) {
    if (error == error_) return;
    error_ = error;
    if (error.isEmpty()) {
        hide();
        clear();
        box_.setStyleSheet({});
        box_.removeAction(icon_);
        box_.setAccessibleDescription({});
        return;
    }
    const QColor colour = OutcomeColor(fleet::Outcome::Failure, box_.palette());
    box_.setStyleSheet(
        QString("QLineEdit { border: 2px solid %1; border-radius: 3px; }").arg(colour.name()));
    // From one error straight to another the icon is already in the box, and only its tooltip
    // changes.
    if (!box_.actions().contains(icon_)) box_.addAction(icon_, QLineEdit::TrailingPosition);
    icon_->setToolTip(error);
    box_.setAccessibleDescription(error);
    QPalette shown = palette();
    shown.setColor(QPalette::WindowText, colour);
    setPalette(shown);
    setText(error);
    show();
}

}  // namespace site
