#pragma once
// The status bar's gauge of a command under way: how many of its cameras failed so far (an icon
// and the count, named "Failures") and how many of them are done (a bar named "Overall
// progress", shown only while the command runs). The count stays after the command until the
// next one starts.
#include <QWidget>
#include <cstddef>

class QLabel;
class QProgressBar;

namespace site {

class RunStatus : public QWidget {
    Q_OBJECT
  public:
    explicit RunStatus(QWidget* parent = nullptr);
    // A command starts on total cameras.
    void Start(size_t total);
    void Show(size_t done, size_t failed);
    // The command ended: the bar goes, the count stays.
    void Finish(size_t failed);

    QLabel& Failures() { return *failures_; }
    QProgressBar& Progress() { return *progress_; }

  private:
    void ShowFailures(size_t failed);

    QLabel* icon_;
    QLabel* failures_;
    QProgressBar* progress_;
};

}  // namespace site
