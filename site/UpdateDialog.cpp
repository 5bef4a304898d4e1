/*
 * Builds the form on which a user sets up an update of the selected cameras, checks what was
 * entered and remembers it for the next time. One plain record, UpdateChoices, links the parts:
 * LoadChoices reads it from the settings, SetChoices puts it into the widgets, and Choices reads
 * it back out of them. On accept, CheckChoices turns the record into plan::Choices through
 * PlanChoices and asks the plan code for objections; SaveChoices runs only when there are none.
 * The constructor must create every row before it describes the buttons and fills in the fields,
 * since both steps use the finished widgets.
 */
#include "site/UpdateDialog.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSpinBox>
#include <algorithm>

#include "site/CameraModel.h"

namespace site {
namespace {

// The bounds also guard later setValue calls: QSpinBox pulls a value outside them to the nearest
// bound.
QSpinBox* Spin(int low, int high, const QString& name, QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(low, high);
    box->setAccessibleName(name);
    return box;
}

// A placeholder shows only while the field is empty and is not part of text(), so hints such as
// "none" never reach the choices.
QLineEdit* Edit(const QString& name, const QString& placeholder, QWidget* parent) {
    auto* edit = new QLineEdit(parent);
    edit->setAccessibleName(name);
    edit->setPlaceholderText(placeholder);
    return edit;
}

// The visible text may be a whole sentence with a mnemonic, the name a short form of it;
// DescribeByText later makes up for the words the name lacks.
QCheckBox* Check(const QString& text, const QString& name, QWidget* parent) {
    auto* box = new QCheckBox(text, parent);
    box->setAccessibleName(name);
    return box;
}

// The words of a text in lower case, without mnemonic marks and punctuation.
QStringList Words(const QString& text) {
    // The copy is needed because remove() edits in place. The marks must go before the split:
    // "Ca&talog:" would otherwise give "ca" and "talog" instead of "catalog".
    return QString(text).remove('&').toLower().split(QRegularExpression("\\W+"),
                                                     Qt::SkipEmptyParts);
}

// A button whose short accessible name leaves out words of its text is described by the text
// (and its tool tip, which the description replaces), so that a screen reader says both. A
// field's label is said with it: the label names it.
void DescribeByText(QWidget* dialog) {
    // The search is recursive, so it also finds buttons inside the group box and the button box,
    // but only those that exist when it runs.
    for (QAbstractButton* button : dialog->findChildren<QAbstractButton*>()) {
        // Without an accessible name there is no short form to make up for, and a description set
        // elsewhere is kept.
        if (button->accessibleName().isEmpty() || !button->accessibleDescription().isEmpty())
            continue;
        // "Browse..." named "Browse for the package" is skipped, as its one word is in the name.
        // "Check the version after the restart" named "Verify" gets a description. A button
        // without text is skipped too, because all_of holds for an empty list.
        const QStringList name = Words(button->accessibleName());
        const QStringList shown = Words(button->text());
        if (std::all_of(shown.begin(), shown.end(),
                        [&](const QString& word) { return name.contains(word); }))
            continue;
        QString description = QString(button->text()).remove('&');
        // The "Any product" box thus reads its full sentence, a full stop, then the "Off: ..."
        // tip.
        if (!button->toolTip().isEmpty()) description += ". " + button->toolTip();
        button->setAccessibleDescription(description);
    }
}

}  // namespace

// The phrases that plan::Refusals puts into its messages, so that an objection speaks of a setting
// in words and also gives its command line option.
const plan::Names& WindowNames() {
    // Filled once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference.
    static const plan::Names names = [] {
        plan::Names n;
        n.Verify = "the check after the restart (--verify)";
        n.ExpectVersion = "the expected version (--expect-version)";
        n.SkipCurrent = "skipping cameras already at it (--skip-current)";
        n.MaxFailures = "the failure limit (--max-failures)";
        n.LimitRate = "the shared rate limit (--limit-rate)";
        n.TlsFingerprint = "the certificate fingerprint (--tls-fingerprint)";
        n.TlsNew = "refusing new cameras (--tls-new)";
        n.TlsCa = "the CA file (--tls-ca)";
        n.Yes = "confirm it";
        n.Package = "the package (--package)";
        n.Catalog = "the catalog (--catalog)";
        n.UntilCurrent = "following each camera's path until current (--until-current)";
        n.Product = "only products (--product)";
        n.AnyProduct = "any product (--any-product)";
        n.Canary = "the canary cameras (--canary)";
        n.Waves = "the waves (--waves)";
        n.CanaryPerProduct = "one of each product first (--canary-per-product)";
        n.Bake = "the bake (--bake)";
        n.Window = "the hours (--window)";
        n.WindowZone = "the time zone (--window-tz)";
        n.PauseAfterCanary = "the pause after the first wave (--pause-after-canary)";
        n.Resume = "resuming the journal (--resume)";
        return n;
    }();
    return names;
}

// Only the first character changes; the rest keeps its case. The empty check matters because
// shown[0] needs a character to refer to.
QString Sentence(const std::string& text) {
    QString shown = QString::fromStdString(text);
    if (!shown.isEmpty()) shown[0] = shown[0].toUpper();
    return shown;
}

// Translates the window's record into the plan's. The job count, sign-in and TLS settings apply to
// every action; all the rest is filled in for Update alone and otherwise keeps the defaults of
// plan::Choices.
plan::Choices PlanChoices(const UpdateChoices& c, fleet::Action action) {
    plan::Choices p;
    p.Command = action;
    p.Jobs = c.Jobs;
    // A string other than "basic" or "digest", such as one from an edited settings file, falls
    // back to Auto.
    p.Auth = c.Auth == "basic"    ? camera::AuthMode::Basic
             : c.Auth == "digest" ? camera::AuthMode::Digest
                                  : camera::AuthMode::Auto;
    p.TlsCa = c.TlsCa.trimmed().toStdString();
    p.TlsFingerprint = c.TlsFingerprint.trimmed().toStdString();
    if (action != fleet::Action::Update) return p;
    // Only the chosen source is passed on. The record may still hold a path for the other one,
    // left in its disabled field, and that must not reach the plan.
    if (c.UseCatalog) {
        p.Catalog = c.Catalog.toStdString();
        p.UntilCurrent = c.UntilCurrent;
    } else {
        p.Package = c.Package.toStdString();
        p.AnyProduct = c.AnyProduct;
    }
    p.Verify = c.Verify;
    // A catalog names each package's version; the field goes with one package alone.
    if (!c.UseCatalog) p.ExpectVersion = c.ExpectVersion.trimmed().toStdString();
    p.SkipCurrent = c.SkipCurrent;
    p.VerifyTimeoutSeconds = c.VerifyTimeoutSeconds;
    // Dividing by 1000.0 keeps the fraction: 2500 ms becomes 2.5 s, where whole-number division
    // would give 2.
    p.VerifyIntervalSeconds = c.VerifyIntervalMs / 1000.0;
    // Commas and blanks both separate: "SC-100, SC-200" gives two products. An empty field gives
    // none, since empty parts are skipped.
    for (const QString& product :
         c.Products.split(QRegularExpression("[,\\s]+"), Qt::SkipEmptyParts))
        p.Products.push_back(product.toStdString());
    // A negative count has to become 0 before the cast, as -1 would turn into a huge size_t.
    p.Canary = static_cast<size_t>(std::max(0, c.Canary));
    // 5 becomes "5", or "5%" with the percent box ticked. At 0 the plan's field keeps its default
    // and the percent box has no effect.
    if (c.MaxFailures > 0)
        p.MaxFailures = std::to_string(c.MaxFailures) + (c.MaxFailuresPercent ? "%" : "");
    p.Retries = c.Retries;
    p.LimitRate = c.Rate.trimmed().toStdString();
    p.Journal = c.Journal.trimmed().toStdString();
    p.Resume = c.Resume.trimmed().toStdString();
    p.Waves = c.Waves.trimmed().toStdString();
    p.CanaryPerProduct = c.CanaryPerProduct;
    p.Bake = c.Bake.trimmed().toStdString();
    p.Window = c.Hours.trimmed().toStdString();
    p.WindowZone = c.HoursZone.trimmed().toStdString();
    p.PauseAfterCanary = c.PauseAfterCanary;
    return p;
}

// Returns the first problem as text to show, or an empty string when the update can go ahead. rate
// is zeroed at the start, so it stays 0 on every refusal. The checks run from the plain file test
// to the plan's own rules and then the catalog's content.
QString CheckChoices(const UpdateChoices& c, uint64_t& rate) {
    rate = 0;
    if (c.UseCatalog) {
        // An empty path gets its own message, because the next one would have no file to name.
        if (c.Catalog.isEmpty()) return "Choose a catalog.";
        if (!QFileInfo(c.Catalog).isFile()) return "The catalog " + c.Catalog + " is not a file.";
    } else {
        if (c.Package.isEmpty()) return "Choose a package.";
        if (!QFileInfo(c.Package).isFile()) return "The package " + c.Package + " is not a file.";
    }
    // Converted as an Update so that the rollout fields are filled in as well; with another action
    // PlanChoices would return before them and the checks below would not see them.
    const plan::Choices choices = PlanChoices(c, fleet::Action::Update);
    const std::vector<std::string> refused = plan::Refusals(choices, WindowNames());
    // One objection at a time, the first in the plan's order, unlike the catalog faults below.
    if (!refused.empty()) return Sentence(refused.front());
    // Every fault at once, each with its line: one fix per round trip would be slow on site.
    const std::vector<std::string> faults = plan::CatalogFaults(choices);
    if (!faults.empty()) {
        QStringList lines{"The catalog cannot be used:"};
        for (const std::string& fault : faults) lines << CellText(fault);
        return lines.join('\n');
    }
    // value_or(0) covers the case where the text yields no rate.
    rate = plan::RateOf(c.Rate.trimmed().toStdString()).value_or(0);
    return {};
}

// LoadChoices reads these same keys, so a key renamed or added here must change there too. The
// group has to be closed again, or later lookups by full path, such as "update/folder" in Browse,
// would land inside it.
void SaveChoices(QSettings& s, const UpdateChoices& c) {
    s.beginGroup("update");
    // Not part of the record: Browse alone uses it, to open where the last accepted source lay.
    // "/data/fw/a.pck" is stored as "/data/fw".
    s.setValue("folder", QFileInfo(c.UseCatalog ? c.Catalog : c.Package).absolutePath());
    s.setValue("package", c.Package);
    s.setValue("useCatalog", c.UseCatalog);
    s.setValue("catalog", c.Catalog);
    s.setValue("untilCurrent", c.UntilCurrent);
    s.setValue("anyProduct", c.AnyProduct);
    s.setValue("waves", c.Waves);
    s.setValue("canaryPerProduct", c.CanaryPerProduct);
    s.setValue("bake", c.Bake);
    s.setValue("hours", c.Hours);
    s.setValue("hoursZone", c.HoursZone);
    s.setValue("pauseAfterCanary", c.PauseAfterCanary);
    s.setValue("verify", c.Verify);
    s.setValue("expectVersion", c.ExpectVersion);
    s.setValue("skipCurrent", c.SkipCurrent);
    s.setValue("canary", c.Canary);
    s.setValue("maxFailures", c.MaxFailures);
    s.setValue("maxFailuresPercent", c.MaxFailuresPercent);
    s.setValue("retries", c.Retries);
    s.setValue("jobs", c.Jobs);
    s.setValue("rate", c.Rate);
    s.setValue("verifyTimeout", c.VerifyTimeoutSeconds);
    s.setValue("products", c.Products);
    s.setValue("auth", c.Auth);
    s.setValue("tlsCa", c.TlsCa);
    s.setValue("tlsFingerprint", c.TlsFingerprint);
    s.setValue("journal", c.Journal);
    s.endGroup();
}

// A missing key gives the default named beside it, so a first run with empty settings still yields
// a complete record. The job count is forced into its range: a stored 0 becomes 1.
UpdateChoices LoadChoices(QSettings& s) {
    UpdateChoices c;
    s.beginGroup("update");
    c.Package = s.value("package").toString();
    c.UseCatalog = s.value("useCatalog", false).toBool();
    c.Catalog = s.value("catalog").toString();
    c.UntilCurrent = s.value("untilCurrent", false).toBool();
    c.AnyProduct = s.value("anyProduct", false).toBool();
    c.Waves = s.value("waves").toString();
    c.CanaryPerProduct = s.value("canaryPerProduct", false).toBool();
    c.Bake = s.value("bake").toString();
    c.Hours = s.value("hours").toString();
    c.HoursZone = s.value("hoursZone").toString();
    c.PauseAfterCanary = s.value("pauseAfterCanary", false).toBool();
    // The fallback here, and for "auth" below, is the record's own initial value, so that default
    // is kept in one place.
    c.Verify = s.value("verify", c.Verify).toBool();
    c.ExpectVersion = s.value("expectVersion").toString();
    c.SkipCurrent = s.value("skipCurrent", false).toBool();
    c.Canary = s.value("canary", 0).toInt();
    c.MaxFailures = s.value("maxFailures", 0).toInt();
    c.MaxFailuresPercent = s.value("maxFailuresPercent", false).toBool();
    c.Retries = s.value("retries", 0).toInt();
    // A hand-edited settings file cannot ask for more than the command line allows.
    c.Jobs = std::clamp(s.value("jobs", 4).toInt(), 1, fleet::kMaxJobs);
    c.Rate = s.value("rate").toString();
    c.VerifyTimeoutSeconds = s.value("verifyTimeout", 300).toInt();
    c.Products = s.value("products").toString();
    c.Auth = s.value("auth", c.Auth).toString();
    c.TlsCa = s.value("tlsCa").toString();
    c.TlsFingerprint = s.value("tlsFingerprint").toString();
    c.Journal = s.value("journal").toString();
    s.endGroup();
    return c;
}

// The dialog keeps a reference to settings, not a copy: the object must outlive it, as Browse and
// accept still use it.
UpdateDialog::UpdateDialog(QSettings& settings, int cameras, QWidget* parent)
    : QDialog(parent), settings_(settings) {
    // 1 gives "Update 1 camera", 3 gives "Update 3 cameras".
    setWindowTitle(QString("Update %1 camera%2").arg(cameras).arg(cameras == 1 ? "" : "s"));
    setAccessibleName("Update");
    auto* form = new QFormLayout(this);
    AddPackageRows(form);
    AddRolloutRows(form);
    AddConnectionRows(form);
    AddButtons(form);
    // Has to follow the last Add call, or buttons created afterwards would get no description.
    DescribeByText(this);
    SetChoices(LoadChoices(settings_));
}

void UpdateDialog::AddPackageRows(QFormLayout* form) {
    // The radio button is the row's label: its Alt key chooses the row.
    onePackage_ = new QRadioButton("One &package:", this);
    onePackage_->setAccessibleName("One package for every camera");
    package_ = Edit("Package", "a firmware package (*.pck)", this);
    browsePackage_ = new QPushButton("&Browse...", this);
    browsePackage_->setAccessibleName("Browse for the package");
    connect(browsePackage_, &QPushButton::clicked, this, [this] {
        Browse(package_, "Firmware package", "Firmware packages (*.pck);;All files (*)");
    });
    auto* row = new QHBoxLayout;
    row->addWidget(package_);
    row->addWidget(browsePackage_);
    form->addRow(onePackage_, row);

    useCatalog_ = new QRadioButton("Ca&talog:", this);
    useCatalog_->setAccessibleName("A catalog: each camera's package by its product and version");
    catalog_ = Edit("Catalog", "a catalog file (YAML)", this);
    // No mnemonic here: Alt+B already belongs to the package row's button.
    browseCatalog_ = new QPushButton("Browse...", this);
    browseCatalog_->setAccessibleName("Browse for the catalog");
    connect(browseCatalog_, &QPushButton::clicked, this, [this] {
        Browse(catalog_, "Package catalog", "Catalogs (*.yaml *.yml);;All files (*)");
    });
    auto* catalogRow = new QHBoxLayout;
    catalogRow->addWidget(catalog_);
    catalogRow->addWidget(browseCatalog_);
    form->addRow(useCatalog_, catalogRow);
    untilCurrent_ =
        Check("Follow each camera's catalog path until it is current", "Until current", this);
    form->addRow(untilCurrent_);
    anyProduct_ =
        Check("The package is meant for an&y product of the cameras", "Any product", this);
    anyProduct_->setToolTip(
        "Off: one package on cameras of several products is refused before anything is sent.");
    form->addRow(anyProduct_);
    // One connection is enough for both directions. The two radio buttons share a parent and so
    // exclude each other: choosing the catalog unchecks this one, which fires toggled as well.
    connect(onePackage_, &QRadioButton::toggled, this, [this] { EnableSource(); });

    verify_ = new QCheckBox("&Check the version after the restart", this);
    verify_->setAccessibleName("Verify");
    form->addRow(verify_);
    expect_ = new QLineEdit(this);
    expect_->setAccessibleName("Expected version");
    expect_->setPlaceholderText("any change of version");
    form->addRow("&Expected version:", expect_);
    skipCurrent_ = new QCheckBox("&Skip cameras already at that version", this);
    skipCurrent_->setAccessibleName("Skip current");
    form->addRow(skipCurrent_);
}

// Waves, bake, hours and failure limit go into the group box's own layout; from the retries on,
// the rows go back to the outer form. Widgets are created with the dialog as parent, and the
// group's layout moves them under the group when they are added.
void UpdateDialog::AddRolloutRows(QFormLayout* form) {
    auto* group = new QGroupBox("Rollout plan", this);
    group->setAccessibleName("Rollout plan");
    auto* rollout = new QFormLayout(group);
    form->addRow(group);
    canary_ = Spin(0, 100000, "Canary", this);
    // The special text replaces the number at the minimum, so "none" stands for a value of 0.
    canary_->setSpecialValueText("none");
    rollout->addRow("Ca&nary cameras first:", canary_);
    waves_ = Edit("Waves", "one wave (e.g. 1,10%,100%)", this);
    waves_->setToolTip("Cumulative sizes of the waves; a wave starts once the one before passed.");
    rollout->addRow("Wa&ves:", waves_);
    // The Alt letters in this dialog's texts are all different, across every Add method. Only Q
    // and X are unused, so check the other rows before giving a new field a letter; a shared one
    // would no longer go straight to its field.
    perProduct_ = Check("One camera of each product f&irst", "One of each product first", this);
    rollout->addRow(perProduct_);
    bake_ = Edit("Bake", "none (e.g. 10m)", this);
    bake_->setToolTip("After each wave, wait this long and read its cameras again.");
    rollout->addRow("Ba&ke after each wave:", bake_);
    hours_ = Edit("Hours", "any time (e.g. 22:00-05:00)", this);
    rollout->addRow("Start cameras only &within:", hours_);
    zone_ = Edit("Time zone", "this machine's (e.g. Europe/Berlin)", this);
    rollout->addRow("Time &zone of the hours:", zone_);
    pause_ = Check("Stop once the first wave passed (resu&me with its journal)",
                   "Pause after the first wave", this);
    rollout->addRow(pause_);
    maxFailures_ = Spin(0, 100000, "Maximum failures", this);
    // Shown at 0, the value for which PlanChoices passes no limit.
    maxFailures_->setSpecialValueText("no limit");
    percent_ = new QCheckBox("% of the cameras started", this);
    percent_->setAccessibleName("Maximum failures as a share");
    auto* failures = new QHBoxLayout;
    failures->addWidget(maxFailures_);
    failures->addWidget(percent_);
    // The label is built by hand because this row holds a layout: addRow makes the buddy link
    // itself only for a single widget. Without setBuddy, Alt+H would lead nowhere.
    auto* failuresLabel = new QLabel("&Halt after failures:", this);
    failuresLabel->setBuddy(maxFailures_);
    rollout->addRow(failuresLabel, failures);
    retries_ = Spin(0, 10, "Retries", this);
    form->addRow("&Retries:", retries_);
    // The same bounds as in LoadChoices, so a loaded job count is shown unchanged.
    jobs_ = Spin(1, fleet::kMaxJobs, "Cameras at once", this);
    form->addRow("Cameras at &once:", jobs_);
    rate_ = new QLineEdit(this);
    rate_->setAccessibleName("Shared rate limit");
    rate_->setPlaceholderText("unlimited (e.g. 8MB/s)");
    form->addRow("Shared rate &limit:", rate_);
    verifyTimeout_ = Spin(1, 3600, "Verify timeout in seconds", this);
    // Display only; value() still returns the bare number of seconds.
    verifyTimeout_->setSuffix(" s");
    form->addRow("Wait for the restart &up to:", verifyTimeout_);
    products_ = new QLineEdit(this);
    products_->setAccessibleName("Products");
    products_->setPlaceholderText("any (e.g. SC-100, SC-200)");
    form->addRow("Only pro&ducts:", products_);
}

// The second argument of each addItem is the value that is saved and that PlanChoices compares.
// The visible texts can be reworded freely, but a changed value would no longer match there or in
// stored settings.
void UpdateDialog::AddConnectionRows(QFormLayout* form) {
    auth_ = new QComboBox(this);
    auth_->setAccessibleName("Authentication");
    auth_->addItem("Auto (Digest when offered)", "auto");
    auth_->addItem("Digest only", "digest");
    auth_->addItem("Basic", "basic");
    form->addRow("&Authentication:", auth_);
    tlsCa_ = new QLineEdit(this);
    tlsCa_->setAccessibleName("CA file");
    tlsCa_->setPlaceholderText("none: trust each https camera's certificate at first contact");
    form->addRow("https CA &file:", tlsCa_);
    tlsFingerprint_ = new QLineEdit(this);
    tlsFingerprint_->setAccessibleName("Certificate fingerprint");
    tlsFingerprint_->setPlaceholderText("SHA-256, 64 hex digits (colons allowed)");
    form->addRow("https pinned fin&gerprint:", tlsFingerprint_);
    journal_ = new QLineEdit(this);
    journal_->setAccessibleName("Journal");
    journal_->setPlaceholderText("none");
    form->addRow("&Journal file:", journal_);
}

void UpdateDialog::AddButtons(QFormLayout* form) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // No mnemonic: Enter presses it, and Alt+U is the restart wait's.
    buttons->button(QDialogButtonBox::Ok)->setText("Update");
    // The button keeps its Ok role despite the new text, so it still triggers accepted.
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName("Start the update");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    // The box only emits signals and closes nothing itself, which lets accept keep the dialog open
    // when a check fails.
    connect(buttons, &QDialogButtonBox::accepted, this, &UpdateDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &UpdateDialog::reject);
    form->addRow(buttons);
}

// The counterpart of Choices: a field added to the record needs a line in both, and one each in
// SaveChoices and LoadChoices to last beyond the dialog.
void UpdateDialog::SetChoices(const UpdateChoices& c) {
    package_->setText(c.Package);
    (c.UseCatalog ? useCatalog_ : onePackage_)->setChecked(true);
    catalog_->setText(c.Catalog);
    untilCurrent_->setChecked(c.UntilCurrent);
    anyProduct_->setChecked(c.AnyProduct);
    waves_->setText(c.Waves);
    perProduct_->setChecked(c.CanaryPerProduct);
    bake_->setText(c.Bake);
    hours_->setText(c.Hours);
    zone_->setText(c.HoursZone);
    pause_->setChecked(c.PauseAfterCanary);
    verify_->setChecked(c.Verify);
    expect_->setText(c.ExpectVersion);
    skipCurrent_->setChecked(c.SkipCurrent);
    // The spin boxes limit what they are given: a stored retry count of 50 shows as 10.
    canary_->setValue(c.Canary);
    maxFailures_->setValue(c.MaxFailures);
    percent_->setChecked(c.MaxFailuresPercent);
    retries_->setValue(c.Retries);
    jobs_->setValue(c.Jobs);
    rate_->setText(c.Rate);
    verifyTimeout_->setValue(c.VerifyTimeoutSeconds);
    products_->setText(c.Products);
    // findData returns -1 for an unknown value; max turns that into 0, the Auto entry, which
    // matches the fallback in PlanChoices.
    auth_->setCurrentIndex(std::max(0, auth_->findData(c.Auth)));
    tlsCa_->setText(c.TlsCa);
    tlsFingerprint_->setText(c.TlsFingerprint);
    journal_->setText(c.Journal);
    // Needed in addition to the toggled connection. In a new dialog neither radio button is
    // checked, so choosing the catalog leaves onePackage_ unchanged and no signal comes.
    EnableSource();
}

// Disabling a field keeps its content, so a user can switch to the other source and back without
// typing anything again.
void UpdateDialog::EnableSource() {
    const bool catalog = useCatalog_->isChecked();
    package_->setEnabled(!catalog);
    browsePackage_->setEnabled(!catalog);
    anyProduct_->setEnabled(!catalog);
    expect_->setEnabled(!catalog);
    catalog_->setEnabled(catalog);
    browseCatalog_->setEnabled(catalog);
    untilCurrent_->setEnabled(catalog);
}

void UpdateDialog::Browse(QLineEdit* into, const QString& title, const QString& filter) {
    // This changes only when an update is accepted, not with each file picked. Before the first
    // one it is empty and the file dialog picks its own starting folder.
    const QString folder = settings_.value("update/folder").toString();
    const QString path = QFileDialog::getOpenFileName(this, title, folder, filter);
    // Cancelling returns an empty path, and the field then keeps what it had.
    if (!path.isEmpty()) into->setText(path);
}

// Reads disabled fields too, so the unused source's path is remembered as well. Resume and
// VerifyIntervalMs have no widget here and keep the record's defaults.
UpdateChoices UpdateDialog::Choices() const {
    UpdateChoices c;
    c.Package = package_->text();
    c.UseCatalog = useCatalog_->isChecked();
    c.Catalog = catalog_->text().trimmed();
    // A tick left in the disabled box counts as off while one package is chosen, and is saved as
    // off.
    c.UntilCurrent = c.UseCatalog && untilCurrent_->isChecked();
    c.AnyProduct = anyProduct_->isChecked();
    c.Waves = waves_->text().trimmed();
    c.CanaryPerProduct = perProduct_->isChecked();
    c.Bake = bake_->text().trimmed();
    c.Hours = hours_->text().trimmed();
    c.HoursZone = zone_->text().trimmed();
    c.PauseAfterCanary = pause_->isChecked();
    c.Verify = verify_->isChecked();
    c.ExpectVersion = expect_->text().trimmed();
    c.SkipCurrent = skipCurrent_->isChecked();
    c.Canary = canary_->value();
    c.MaxFailures = maxFailures_->value();
    c.MaxFailuresPercent = percent_->isChecked();
    c.Retries = retries_->value();
    c.Jobs = jobs_->value();
    c.Rate = rate_->text().trimmed();
    c.VerifyTimeoutSeconds = verifyTimeout_->value();
    c.Products = products_->text().trimmed();
    c.Auth = auth_->currentData().toString();
    c.TlsCa = tlsCa_->text().trimmed();
    c.TlsFingerprint = tlsFingerprint_->text().trimmed();
    c.Journal = journal_->text().trimmed();
    return c;
}

// Runs when the user confirms. On a problem it returns without calling the base class, so the
// dialog stays open with the entries as they were.
void UpdateDialog::accept() {
    // CheckChoices needs somewhere to put the rate; the value is not used here.
    uint64_t rate = 0;
    const UpdateChoices c = Choices();
    const QString problem = CheckChoices(c, rate);
    if (!problem.isEmpty()) {
        QMessageBox::warning(this, "Update", problem);
        return;
    }
    // Saved only after the checks pass, so refused or cancelled entries do not replace the last
    // accepted ones.
    SaveChoices(settings_, c);
    QDialog::accept();
}

}  // namespace site
