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
class QRadioButton;
class QLineEdit;
class QPushButton;
class QSettings;
class QSpinBox;

namespace site {

struct UpdateChoices {
    // What goes to the cameras: one Package for every camera, or (UseCatalog) the Catalog's entry
    // for each camera's product and version, with UntilCurrent its whole path along it.
    QString Package;
    bool UseCatalog = false;
    QString Catalog;
    bool UntilCurrent = false;
    // One package for cameras of more than one product, on purpose; off, such a run is refused
    // before anything is sent.
    bool AnyProduct = false;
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
    // The rollout plan: cumulative wave sizes ("1,10%,100%"), one camera of each product in the
    // first wave, a bake after each wave ("10m"), the hours cameras may start ("22:00-05:00")
    // and their time zone (empty: local time), and a pause once the first wave passed.
    QString Waves;
    bool CanaryPerProduct = false;
    QString Bake;
    QString Hours;
    QString HoursZone;
    bool PauseAfterCanary = false;
};

// The run's choices of an update (choices for Update; their jobs, accounts and trust for the
// other commands).
plan::Choices PlanChoices(const UpdateChoices& choices, fleet::Action action);

// How the window names the choices when it refuses them: its own labels with the command
// line's options.
const plan::Names& WindowNames();

// A refusal as the window shows it: a sentence.
QString Sentence(const std::string& text);

// Why the choices cannot run (no package or catalog, every fault of the catalog one a line, then
// the first rule the command line has that they break); empty when they can. rate gets the
// bytes per second (0: unlimited).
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
    // Only the fields that go with one package or with a catalog are enabled.
    void EnableSource();
    void Browse(QLineEdit* into, const QString& title, const QString& filter);

    QSettings& settings_;
    QRadioButton* onePackage_;
    QLineEdit* package_;
    QRadioButton* useCatalog_;
    QLineEdit* catalog_;
    QPushButton* browsePackage_;
    QPushButton* browseCatalog_;
    QCheckBox* untilCurrent_;
    QCheckBox* anyProduct_;
    QLineEdit* waves_;
    QCheckBox* perProduct_;
    QLineEdit* bake_;
    QLineEdit* hours_;
    QLineEdit* zone_;
    QCheckBox* pause_;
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
