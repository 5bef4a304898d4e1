#pragma once
// The filter box's answer to a text it cannot read: a red frame and an error icon in the box, and
// the reason in a line under it (named "Filter error" for screen readers; the box's accessible
// description carries it too). Gone again once the text reads.
#include <QLabel>
#include <QString>

class QAction;
class QLineEdit;

namespace site {

class FilterFeedback : public QLabel {
    Q_OBJECT
  public:
    FilterFeedback(QLineEdit& box, QWidget* parent);
    // error: why the box's text is no filter; empty when it is one.
    void Show(const QString& error);
    const QString& Error() const { return error_; }

  private:
    QLineEdit& box_;
    QAction* icon_;
    QString error_;
};

}  // namespace site
