/*
 * Shows a run's overall progress and its count of failures. Start sets the total and zeroes both,
 * Show updates them, and Finish takes the bar away but leaves the failures to be read until the
 * next Start. All three pass through ShowFailures, so icon, colour and count change together.
 */
#include "site/RunStatus.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>

#include "site/OutcomeStyle.h"
#include "workers/Words.h"

namespace site {

RunStatus::RunStatus(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    icon_ = new QLabel(this);
    const int size = style()->pixelMetric(QStyle::PM_SmallIconSize);
    icon_->setPixmap(
        QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical).pixmap(size, size));
    icon_->setAccessibleName("Failure icon");
    failures_ = new QLabel(this);
    failures_->setAccessibleName("Failures");
    progress_ = new QProgressBar(this);
    progress_->setAccessibleName("Overall progress");
    progress_->setFormat("%v of %m done");
    progress_->setTextVisible(true);
    progress_->setMinimumWidth(200);
    layout->addWidget(icon_);
    layout->addWidget(failures_);
    layout->addWidget(progress_);
    icon_->hide();
    failures_->hide();
    progress_->hide();
}

void RunStatus::Start(size_t total) {
    // The range comes before any value, since QProgressBar ignores a value outside its range. A
    // total of 0 makes the range 0 to 0, which Qt draws as a busy indicator.
    progress_->setRange(0, static_cast<int>(total));
    progress_->setValue(0);
    progress_->show();
    ShowFailures(0);
}

void RunStatus::Show(size_t done, size_t failed) {
    progress_->setValue(static_cast<int>(done));
    ShowFailures(failed);
}

void RunStatus::Finish(size_t failed) {
    progress_->hide();
    ShowFailures(failed);
}

void RunStatus::ShowFailures(size_t failed) {
    failures_->setText(QString::fromStdString(std::to_string(failed)) + " failed");
    // The description has the count with its noun for screen readers, where the visible text is
    // shorter.
    failures_->setAccessibleDescription(
        QString::fromStdString(words::Counted(failed, "camera", "cameras")) + " failed");
    // The icon and the colour only when there is a failure to see; the count is always there.
    icon_->setVisible(failed > 0);
    // Starts from the widget's own palette each time, so the failure colour goes away when the
    // count returns to 0.
    QPalette shown = palette();
    if (failed > 0)
        shown.setColor(QPalette::WindowText, OutcomeColor(fleet::Outcome::Failure, palette()));
    failures_->setPalette(shown);
    failures_->show();
}

}  // namespace site
