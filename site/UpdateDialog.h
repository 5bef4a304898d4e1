#pragma once
// The choices of an update, as tarnwick-cli update takes them; the dialog remembers the last
// folder and choices in the settings it is given.
#include <QDialog>
#include <QString>
#include <cstdint>

class QCheckBox;
class QLineEdit;
class QSettings;
class QSpinBox;

namespace site {

struct UpdateChoices {
    QString Package;
    bool Verify = true;
    QString ExpectVersion;  // empty: any change of version counts
    bool SkipCurrent = false;
    int Canary = 0;
    int MaxFailures = 0;  // 0: no limit
    bool MaxFailuresPercent = false;
    int Retries = 0;
    int Jobs = 4;
    QString Rate;  // "8MB/s" as --limit-rate; empty: unlimited
    int VerifyTimeoutSeconds = 300;
    int VerifyIntervalMs = 3000;
};

// Why the choices cannot run (no package, a rate that does not read, skip without a version);
// empty when they can. rate gets the bytes per second (0: unlimited).
QString CheckChoices(const UpdateChoices& choices, uint64_t& rate);

void SaveChoices(QSettings& settings, const UpdateChoices& choices);
UpdateChoices LoadChoices(QSettings& settings);

class UpdateDialog : public QDialog {
    Q_OBJECT
  public:
    UpdateDialog(QSettings& settings, int cameras, QWidget* parent = nullptr);
    UpdateChoices Choices() const;

  protected:
    void accept() override;

  private:
    void Browse();

    QSettings& settings_;
    QLineEdit* package_;
    QCheckBox* verify_;
    QLineEdit* expect_;
    QCheckBox* skipCurrent_;
    QSpinBox* canary_;
    QSpinBox* maxFailures_;
    QCheckBox* percent_;
    QSpinBox* retries_;
    QSpinBox* jobs_;
    QLineEdit* rate_;
    QSpinBox* verifyTimeout_;
};

}  // namespace site
