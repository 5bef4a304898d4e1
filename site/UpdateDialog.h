#pragma once
// The choices of an update, as tarnwick-cli update takes them; the dialog remembers the last
// folder and choices in the settings it is given.
#include <QDialog>
#include <QString>
#include <cstdint>

#include "plan/Plan.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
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
    // Only cameras of these product numbers (ProdNbr), separated by commas or spaces; empty: any.
    QString Products;
    // How credentials go, for every command: "auto", "digest" or "basic".
    QString Auth = "auto";
    // https cameras: a CA file or one pinned fingerprint; neither: each certificate kept at
    // first contact in the known cameras, as the command line does.
    QString TlsCa;
    QString TlsFingerprint;
    // Every camera's progress appended to this file; Resume: an earlier run's journal, whose
    // cameras done are left out and whose others are followed (appended to unless Journal names
    // another).
    QString Journal;
    QString Resume;
};

// The run's choices of an update (choices for Update; their jobs, accounts and trust for the
// other commands).
plan::Choices PlanChoices(const UpdateChoices& choices, fleet::Action action);

// How the window names the choices when it refuses them: its own labels with the command
// line's options.
const plan::Names& WindowNames();

// A refusal as the window shows it: a sentence.
QString Sentence(const std::string& text);

// Why the choices cannot run (no package, then the first rule the command line has that they
// break); empty when they can. rate gets the bytes per second (0: unlimited).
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
    // The form's rows, in the order they show.
    void AddPackageRows(QFormLayout* form);
    void AddRolloutRows(QFormLayout* form);
    void AddConnectionRows(QFormLayout* form);
    void AddButtons(QFormLayout* form);
    // The fields set to choices.
    void SetChoices(const UpdateChoices& choices);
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
    QLineEdit* products_;
    QComboBox* auth_;
    QLineEdit* tlsCa_;
    QLineEdit* tlsFingerprint_;
    QLineEdit* journal_;
};

}  // namespace site
