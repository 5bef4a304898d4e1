/*
 * Runs the main window around one camera list: a table shows it through a sorting and filtering
 * proxy, and commands, searches and site files work on the model behind it. Reading, updating and
 * resetting meet in Start, which prepares a run for the chosen rows; from then on a timer calls
 * Tick, which brings progress into the model and takes a finished run or search down. run_ and
 * search_ are non-null for as long as their work lasts, and the enabled actions follow them. Edits
 * to the list, the filter or the discovery target set siteChanged_ and are saved after a pause,
 * unless siteHeld_ gives a reason to leave the file alone until the user agrees. Rows from the
 * table are the proxy's and are mapped to the source before the model sees them.
 */
#include "site/SiteWindow.h"

#include <QAction>
#include <QActionGroup>
#include <QClipboard>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <string_view>

#include "camera/Version.h"
#include "platform/Settings.h"
#include "site/DetailPane.h"
#include "site/FilterFeedback.h"
#include "site/ProgressDelegate.h"
#include "site/RunStatus.h"
#include "site/SiteFile.h"
#include "site/Work.h"
#include "workers/Discovery.h"
#include "workers/Journal.h"
#include "workers/Report.h"
#include "workers/Words.h"

namespace site {
namespace {

// At most ten repaints a second, however many cameras change.
constexpr int kTickMs = 100;

QString Cameras(qsizetype count) {
    return QString::fromStdString(words::Cameras(static_cast<size_t>(count)));
}

// The clear button a line edit adds is a tool button without text: named for screen readers.
void NameClearButton(QLineEdit* edit, const QString& name) {
    for (QToolButton* button : edit->findChildren<QToolButton*>()) button->setAccessibleName(name);
}

// A dry run is worded as planning whatever the action. The last return serves a value outside the
// three cases.
const char* Doing(fleet::Action action, bool dryRun) {
    if (dryRun) return "Planning";
    switch (action) {
        case fleet::Action::Info:
            return "Reading";
        case fleet::Action::Update:
            return "Updating";
        case fleet::Action::Reset:
            return "Resetting";
    }
    return "Working on";
}

}  // namespace

FilterProxy::FilterProxy(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(CameraModel::kSortRole);
    setSortCaseSensitivity(Qt::CaseInsensitive);
}

// The new filter has to be in place first: invalidateFilter has the rows judged again through
// filterAcceptsRow, which reads filter_.
void FilterProxy::SetFilter(const QString& text) {
    filter_ = Filter(text);
    invalidateFilter();
}

// Two versions are compared as versions, since as text "1.0.10" would sort ahead of "1.0.9". The
// other columns go to the base class, which compares by the sort role set in the constructor.
bool FilterProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    if (left.column() != kVersion || right.column() != kVersion)
        return QSortFilterProxyModel::lessThan(left, right);
    const int order = camera::CompareVersions(left.data(Qt::DisplayRole).toString().toStdString(),
                                              right.data(Qt::DisplayRole).toString().toStdString());
    // Equal versions keep the address order, so that the rows do not jump about as they change.
    if (order != 0) return order < 0;
    // Two rows with the same address text compare false both ways, which keeps this the strict
    // order a sort needs.
    return left.sibling(left.row(), kAddress).data(CameraModel::kSortRole).toString() <
           right.sibling(right.row(), kAddress).data(CameraModel::kSortRole).toString();
}

bool FilterProxy::filterAcceptsRow(int row, const QModelIndex& parent) const {
    if (filter_.Empty() || parent.isValid()) return true;
    // The cast relies on the source model being a CameraModel, which the window's constructor
    // sets; a proxy of another kind put in between would break it.
    const auto* model = static_cast<const CameraModel*>(sourceModel());
    return filter_.Accepts(model->Cells(row));
}

// The order of building matters: FilterFeedback takes the filter box, the pane and the actions
// take the table, and the site parts need the actions, the status label and the timer's targets.
// MakeSiteParts also comes after the opening hint, so that the status of a site opened at start
// replaces it.
SiteWindow::SiteWindow(std::unique_ptr<QSettings> settings, QWidget* parent,
                       const QString& siteFolder)
    : QMainWindow(parent), settings_(std::move(settings)), siteFolder_(siteFolder) {
    // Sites beside settings given (a test's), never in the user's data folder.
    if (siteFolder_.isEmpty() && settings_)
        siteFolder_ = QFileInfo(settings_->fileName()).absolutePath();
    // Made only after the test above, where a non-null settings_ still means that the caller gave
    // one. The site folder is thus the argument, else the folder beside the settings given, else
    // the application's data folder.
    if (!settings_) settings_ = std::make_unique<QSettings>("tarnwick", "tarnwick-site");
    if (siteFolder_.isEmpty())
        siteFolder_ = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    setWindowTitle("Tarnwick Site");
    setAccessibleName("Tarnwick Site");
    resize(1100, 600);

    model_ = new CameraModel(this);
    proxy_ = new FilterProxy(this);
    proxy_->setSourceModel(model_);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->addLayout(MakeSearchRow(central));
    // Under the filter box: why a text it holds is no filter.
    filterFeedback_ = new FilterFeedback(*filterBox_, central);
    layout->addWidget(filterFeedback_);
    layout->addWidget(MakeTable(central));
    // Under the table: the current row with its whole message.
    details_ = new DetailPane(*table_, central);
    layout->addWidget(details_);
    // Tab leaves the table for the pane (arrows move between rows and cells).
    table_->setTabKeyNavigation(false);
    setCentralWidget(central);

    // The label's accessible name is its text, so that a screen reader reads (and hears of) each
    // new status; the bar is the part found by name.
    status_ = new QLabel(this);
    statusBar()->setAccessibleName("Status");
    statusBar()->addWidget(status_, 1);
    runStatus_ = new RunStatus(this);
    statusBar()->addPermanentWidget(runStatus_);

    MakeActions();
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateActions(); });
    connect(&tick_, &QTimer::timeout, this, &SiteWindow::Tick);
    // Runs as long as the window does, not just during a command, since a search and the model's
    // pending changes are served by the same tick.
    tick_.start(kTickMs);

    // The window asks through these two functions instead of calling the dialogs where it needs an
    // answer, so replacing them changes how it asks throughout its confirmations and passwords.
    asking_.Confirm = [this](const QString& question) {
        return QMessageBox::question(this, "Tarnwick Site", question) == QMessageBox::Yes;
    };
    asking_.Password = [this](const QString& label) -> std::optional<std::string> {
        bool ok = false;
        const QString text =
            QInputDialog::getText(this, "Password", label, QLineEdit::Password, {}, &ok);
        // Cancel gives nullopt, while OK on an empty box gives an empty password. Passwords()
        // keeps the second as an answer and asks again after the first.
        if (!ok) return std::nullopt;
        return text.toStdString();
    };
    // Read info and factory reset build on last_ even when no update was made in this window, so
    // it is filled at the start.
    last_ = LoadChoices(*settings_);
    SetStatus("Press F5 to find the cameras, or Ctrl+N to add them by address");
    MakeSiteParts();
    UpdateActions();
}

QHBoxLayout* SiteWindow::MakeSearchRow(QWidget* central) {
    filterBox_ = new QLineEdit(central);
    filterBox_->setAccessibleName("Filter");
    filterBox_->setPlaceholderText(
        "Filter: text in any column, or e.g. version != 2.0.0; outcome = failure (Ctrl+F)");
    filterBox_->setToolTip(
        "Plain text: rows holding it in any column.\n"
        "COLUMN = VALUE, !=, ~ (contains), !~ (does not contain); join conditions with ';'.\n"
        "version < 1.0.7, <=, >, >=: by version order (1.0.10 after 1.0.9).\n"
        "Columns: address, interface, model, product, version, stage, outcome, package, wave, "
        "message.");
    filterBox_->setClearButtonEnabled(true);
    NameClearButton(filterBox_, "Clear the filter");
    // The handler uses filterFeedback_ and status_, which the constructor makes after this row:
    // the box must get no text before they exist.
    connect(filterBox_, &QLineEdit::textChanged, this, [this](const QString& text) {
        proxy_->SetFilter(text);
        // A refused filter shows no row: said at once, at the box and in the status, or the
        // list would look empty; once it reads again, the status it covered comes back.
        const QString& error = proxy_->FilterError();
        filterFeedback_->Show(error);
        if (!error.isEmpty()) {
            // A null filterCovered_ means that nothing is covered. While one refused text follows
            // another as the user types, the status from before the first is carried along, not
            // the previous error.
            const QString covered = filterCovered_.isNull() ? StatusText() : filterCovered_;
            SetStatus(error);
            // Set after SetStatus, which clears it.
            filterCovered_ = covered;
        } else if (!filterCovered_.isNull()) {
            // The copy is needed: SetStatus takes a reference and clears filterCovered_ before it
            // uses the text, so passing the member itself would show nothing.
            const QString covered = filterCovered_;
            SetStatus(covered);
        }
    });
    auto* top = new QHBoxLayout;
    top->addWidget(filterBox_, 1);
    discoveryTarget_ = new QLineEdit(central);
    discoveryTarget_->setAccessibleName("Discovery target");
    discoveryTarget_->setPlaceholderText("Find: broadcast (or ADDR[:PORT])");
    discoveryTarget_->setToolTip(
        "Empty: Find broadcasts on every interface (or goes where TARNWICK_DISCOVERY_TARGET "
        "aims).\nADDR[:PORT]: Find asks there, e.g. a camera behind a router or a subnet's "
        "broadcast address.");
    discoveryTarget_->setClearButtonEnabled(true);
    NameClearButton(discoveryTarget_, "Clear the discovery target");
    top->addWidget(discoveryTarget_);
    return top;
}

QTableView* SiteWindow::MakeTable(QWidget* central) {
    table_ = new CameraTable(kAddress, central);
    table_->setAccessibleName("Cameras");
    table_->setAccessibleDescription(
        "The commands work on the selected cameras, or on every camera shown when none is "
        "selected");
    // Tab leaves the table for the next control; the arrow keys move within it.
    table_->setTabKeyNavigation(false);
    // setModel gives the table a new selection model, so connections to selectionModel() have to
    // come later. The sorting and the column widths below need the model's columns as well.
    table_->setModel(proxy_);
    table_->setSortingEnabled(true);
    table_->sortByColumn(kAddress, Qt::AscendingOrder);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setItemDelegateForColumn(kProgress, new ProgressDelegate(table_));
    table_->verticalHeader()->hide();
    // Row height follows the font: a font 16 pixels high gives rows of 24.
    table_->verticalHeader()->setDefaultSectionSize(table_->fontMetrics().height() + 8);
    table_->setWordWrap(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(kAddress, 150);
    table_->setColumnWidth(kProgress, 140);
    table_->setColumnWidth(kMessage, 300);
    return table_;
}

void SiteWindow::MakeActions() {
    QMenu* cameras = menuBar()->addMenu("&Cameras");
    QMenu* commands = menuBar()->addMenu("C&ommands");
    QToolBar* bar = addToolBar("Commands");
    bar->setObjectName("commands");
    bar->setAccessibleName("Commands");
    bar->setToolButtonStyle(Qt::ToolButtonTextOnly);

    auto* find = MakeAction("&Find", Qt::Key_F5, "Find the cameras on every network interface",
                            &SiteWindow::Find);
    auto* add = MakeAction("&Add...", QKeySequence(Qt::CTRL | Qt::Key_N),
                           "Add cameras by address, or from a hosts file", &SiteWindow::ShowAdd);
    auto* remove =
        MakeAction("Re&move", QKeySequence::Delete, "Remove the selected cameras from the list",
                   &SiteWindow::RemoveChosen);
    // Passed no slot, as are filter and quit: these are connected by hand to something other than
    // a SiteWindow method. selectAll works on the table's own rows, so cameras the filter hides
    // stay unselected.
    auto* all = MakeAction("Select a&ll", QKeySequence(Qt::CTRL | Qt::Key_A),
                           "Select every camera shown", nullptr);
    connect(all, &QAction::triggered, table_, &QTableView::selectAll);
    auto* filter = MakeAction("F&ilter", QKeySequence(Qt::CTRL | Qt::Key_F),
                              "Type a filter for the list", nullptr);
    connect(filter, &QAction::triggered, filterBox_, [this] {
        filterBox_->setFocus();
        filterBox_->selectAll();
    });
    auto* exportReport =
        MakeAction("&Export report...", QKeySequence(Qt::CTRL | Qt::Key_E),
                   "Save the report of the chosen cameras (CSV or JSON)", &SiteWindow::ShowExport);
    auto* openJournal =
        MakeAction("Open &journal...", QKeySequence(Qt::CTRL | Qt::Key_O),
                   "List the cameras of an earlier run's journal; the next update resumes it",
                   &SiteWindow::ShowOpenJournal);
    auto* quit =
        MakeAction("&Quit", QKeySequence(Qt::CTRL | Qt::Key_Q), "Close the window", nullptr);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    auto* info = MakeAction("Read &info", QKeySequence(Qt::CTRL | Qt::Key_I),
                            "Read model and version of the chosen cameras", &SiteWindow::ReadInfo);
    auto* update =
        MakeAction("&Update...", QKeySequence(Qt::CTRL | Qt::Key_U),
                   "Upload a firmware package to the chosen cameras", &SiteWindow::ShowUpdate);
    auto* planUpdate = MakeAction(
        "&Plan...", QKeySequence(Qt::CTRL | Qt::Key_P),
        "Show what an update would send to each chosen camera, sending nothing (dry run)",
        &SiteWindow::ShowPlan);
    auto* reset = MakeAction("Factory &reset...", QKeySequence(),
                             "Order the chosen cameras back to their factory settings",
                             &SiteWindow::FactoryReset);
    auto* stop = MakeAction("&Stop", Qt::Key_Escape,
                            "Stop: no camera starts, the work in flight ends as interrupted",
                            &SiteWindow::Stop);
    // These names are the keys Action() looks up for UpdateActions and MakeSiteParts. A name
    // changed here alone makes the lookup return null, and the action is then silently no longer
    // enabled or disabled with the work.
    find->setObjectName("find");
    add->setObjectName("add");
    remove->setObjectName("remove");
    all->setObjectName("selectAll");
    filter->setObjectName("filter");
    exportReport->setObjectName("export");
    openJournal->setObjectName("openJournal");
    quit->setObjectName("quit");
    info->setObjectName("info");
    update->setObjectName("update");
    planUpdate->setObjectName("plan");
    reset->setObjectName("reset");
    stop->setObjectName("stop");
    cameras->addActions({find, add, remove, all, filter});
    cameras->addSeparator();
    cameras->addActions({openJournal, exportReport, quit});
    commands->addActions({info, planUpdate, update, reset, stop});
    bar->addActions({find, add, info, planUpdate, update, reset, stop, exportReport});
    AddSortMenu(cameras);
}

void SiteWindow::AddSortMenu(QMenu* menu) {
    // What a click on a heading does, for the keyboard: one entry per column, checked while the
    // table is sorted by it; chosen again, the other order.
    QMenu* sort = menu->addMenu("&Sort by");
    // The group is exclusive, so checking one column's entry unchecks the one before. Entries are
    // added in column order with none left out, which lets check() use the column as an index.
    auto* group = new QActionGroup(sort);
    QString taken;
    for (int column = 0; column < model_->columnCount(); ++column) {
        QAction* action = sort->addAction(
            WithMnemonic(model_->headerData(column, Qt::Horizontal).toString(), taken));
        action->setCheckable(true);
        group->addAction(action);
        // triggered comes from the user's choice and not from setChecked, so the ticks that
        // check() sets do not sort the table again.
        connect(action, &QAction::triggered, this, [this, column] {
            const QHeaderView* header = table_->horizontalHeader();
            // Only a column already sorted ascending turns to descending; another column, or the
            // same one descending, gets ascending order.
            const bool again = header->sortIndicatorSection() == column &&
                               header->sortIndicatorOrder() == Qt::AscendingOrder;
            table_->sortByColumn(column, again ? Qt::DescendingOrder : Qt::AscendingOrder);
        });
    }
    const auto check = [group](int column) {
        const QList<QAction*> actions = group->actions();
        // The header's section is tested against the list, as a sort indicator may stand on no
        // column at all.
        if (column >= 0 && column < actions.size()) actions[column]->setChecked(true);
    };
    // MakeTable sorted by address before the connection below existed, so the first tick is set by
    // hand.
    check(table_->horizontalHeader()->sortIndicatorSection());
    connect(table_->horizontalHeader(), &QHeaderView::sortIndicatorChanged, sort,
            [check](int column, Qt::SortOrder) { check(column); });
}

// The child widgets are destroyed by the base class after this body, so Remember can still read
// the table and the boxes. It asks nothing here: a site under siteHeld_ leaves its file as it is.
SiteWindow::~SiteWindow() {
    // Stopped and joined before the model they post to goes.
    run_.reset();
    search_.reset();
    // Closed without a close event (a test's window, a program's end): kept all the same.
    Remember();
}

QAction* SiteWindow::MakeAction(const QString& text, const QKeySequence& key, const QString& tip,
                                void (SiteWindow::*slot)()) {
    auto* action = new QAction(text, this);
    action->setShortcut(key);
    action->setShortcutContext(Qt::WindowShortcut);
    const QString keyText = key.toString(QKeySequence::NativeText);
    // For example "Close the window (Ctrl+Q)" where the platform writes the key so; an action
    // without a key gets the bare tip.
    action->setToolTip(keyText.isEmpty() ? tip : tip + " (" + keyText + ")");
    action->setStatusTip(action->toolTip());
    if (slot != nullptr) connect(action, &QAction::triggered, this, slot);
    // An action's shortcut works through the widgets it was added to; adding it to the window
    // itself makes the key independent of the menus and the toolbar.
    addAction(action);
    actions_.push_back(action);
    return action;
}

// Returns null for an unknown name, so UpdateActions tests the result before it uses it.
QAction* SiteWindow::Action(const QString& name) const {
    for (QAction* a : actions_) {
        if (a->objectName() == name) return a;
    }
    return nullptr;
}

// True until Tick or closeEvent drops the object, so work that was told to stop but has not ended
// still counts.
bool SiteWindow::Busy() const {
    return run_ != nullptr || search_ != nullptr;
}

// To be called after each change of run_ or search_; nothing else watches the two pointers.
void SiteWindow::UpdateActions() {
    const bool running = run_ != nullptr;
    // Remove is among these because the run knows its cameras by row number, which removing rows
    // would shift.
    for (const char* name : {"info", "plan", "update", "reset", "remove"}) {
        if (QAction* a = Action(name)) a->setEnabled(!running);
    }
    // Find looks at the search alone: a search and a command may go on side by side.
    if (QAction* a = Action("find")) a->setEnabled(search_ == nullptr);
    if (QAction* a = Action("stop")) a->setEnabled(Busy());
    // Another site's list in place of one that commands or a search still post to: never.
    for (const char* name : {"newSite", "openSite"}) {
        if (QAction* a = Action(name)) a->setEnabled(!Busy());
    }
}

void SiteWindow::SetStatus(const QString& text) {
    // Any new status: nothing for a filter to bring back.
    filterCovered_ = QString();
    status_->setText(text);
}

QString SiteWindow::StatusText() const {
    return status_->text();
}

// An empty selection stands for the rows shown. Both branches start from the proxy, so a row the
// filter hides is not chosen, and both return rows of the source model.
std::vector<int> SiteWindow::ChosenRows() const {
    std::vector<int> rows;
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    if (!selected.isEmpty()) {
        for (const QModelIndex& index : selected) rows.push_back(proxy_->mapToSource(index).row());
    } else {
        for (int r = 0; r < proxy_->rowCount(); ++r)
            rows.push_back(proxy_->mapToSource(proxy_->index(r, 0)).row());
    }
    // In list order, as the report and the command line list cameras.
    std::sort(rows.begin(), rows.end());
    return rows;
}

void SiteWindow::Find() {
    if (search_) return;
    // The search is given the model itself and posts to it, which is why the destructor drops it
    // before the model goes.
    search_ = std::make_unique<Search>(*model_, discoveryTarget_->text().trimmed().toStdString());
    SetStatus("Finding cameras...");
    UpdateActions();
}

namespace {

// A refused line as the window names it: a password masked, every byte outside printable ASCII
// written as "\xNN" (no address holds one), cut to 80 characters.
QString RefusedText(const std::string& line) {
    constexpr size_t kWidth = 80;
    std::string shown;
    // Bytes are taken as unsigned char so that 0xc3 compares as 195 and not as a negative number.
    // A two-byte letter such as U+00FC thus shows as "\xc3\xbc".
    for (const unsigned char c : fleet::MaskedEntry(line)) {
        if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
        // Stops soon after the limit is passed: the text is at most 84 characters here, as the
        // last step may add an escape of four.
        if (shown.size() > kWidth) break;
    }
    if (shown.size() > kWidth) {
        // Leaves room for the three dots: 77 characters and "..." make 80.
        shown.resize(kWidth - 3);
        const size_t slash = shown.rfind('\\');
        // Takes off an escape the cut went through. One starting at 75 would end at 79, beyond 77,
        // so the text is cut to 75; one starting at 73 ends at 77 and stays whole.
        if (slash != std::string::npos && slash + 4 > shown.size()) shown.resize(slash);
        shown += "...";
    }
    return QString::fromStdString(shown);
}

}  // namespace

// Adds the good lines even when others are refused. The list returned holds the refused lines
// alone, while the status also gives each one's number and reason.
QStringList SiteWindow::AddText(const QString& text) {
    QStringList refused;
    QStringList named;
    std::vector<fleet::Target> targets;
    // Kept in a variable because ReadHostsText is given just a view of the bytes, which must
    // outlive the call.
    const QByteArray bytes = text.toUtf8();
    for (const fleet::HostsLine& line :
         fleet::ReadHostsText(std::string_view(bytes.constData(), bytes.size()))) {
        if (line.Error.empty()) {
            targets.push_back(line.Camera);
            continue;
        }
        const QString shown =
            line.TooLong ? QString("(a line of more than %1 bytes)").arg(fleet::MaxHostsLine)
                         : RefusedText(line.Text);
        refused << shown;
        // The line number is filled in first, then the text and the reason in one call. A single
        // call does not look for placeholders in what it inserts, so a refused line holding "%3"
        // is shown as it is.
        named << QString("line %1: %2 (%3)")
                     .arg(line.Number)
                     .arg(shown, QString::fromStdString(line.Error));
    }
    const int added = model_->Add(targets);
    QString status = QString("Added %1 camera%2").arg(added).arg(added == 1 ? "" : "s");
    if (!refused.isEmpty()) status += "; not a camera address: " + named.join(", ");
    SetStatus(status);
    return refused;
}

void SiteWindow::ShowAdd() {
    QDialog dialog(this);
    dialog.setWindowTitle("Add cameras");
    dialog.setAccessibleName("Add cameras");
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel("&One camera a line, host or host:port ('#' starts a comment):");
    layout->addWidget(label);
    auto* lines = new QPlainTextEdit(&dialog);
    lines->setAccessibleName("Camera addresses");
    label->setBuddy(lines);
    // A camera line needs no tab: Tab goes on to the buttons instead of being typed.
    lines->setTabChangesFocus(true);
    layout->addWidget(lines);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    // With ActionRole a click neither accepts nor rejects the dialog, so it stays open and the
    // imported lines can be edited before Add.
    QPushButton* import = buttons->addButton("&Import hosts file...", QDialogButtonBox::ActionRole);
    import->setAccessibleName("Import a hosts file");
    buttons->button(QDialogButtonBox::Ok)->setText("&Add");
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName("Add the cameras");
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName("Cancel");
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // The handler refers to locals of this function, which works because it runs while exec()
    // below has not returned.
    connect(import, &QPushButton::clicked, &dialog, [&] {
        const QString path = QFileDialog::getOpenFileName(&dialog, "Hosts file");
        if (path.isEmpty()) return;
        // Only a regular file of sane size: a FIFO or a device would hold the window.
        const QFileInfo info(path);
        if (!info.isFile() || info.size() > 8 * 1024 * 1024) {
            QMessageBox::warning(
                &dialog, "Add cameras",
                path + (info.isFile() ? " is larger than 8 MiB" : " is not a regular file"));
            return;
        }
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            QMessageBox::warning(&dialog, "Add cameras",
                                 "Cannot read " + path + ": " + file.errorString());
            return;
        }
        // Appended after what was typed, and not judged here: the lines go through AddText like
        // the others once the dialog is accepted.
        lines->appendPlainText(QString::fromUtf8(file.readAll()));
    });
    if (dialog.exec() == QDialog::Accepted) AddText(lines->toPlainText());
}

namespace {

// The first few of names and how many more: as a question or a status names cameras.
QString FewOf(const QStringList& names, const QString& separator = ", ") {
    constexpr int kNamed = 5;
    // Five names or fewer are given whole; of seven, the first five and " and 2 more".
    if (names.size() <= kNamed) return names.join(separator);
    return names.mid(0, kNamed).join(separator) +
           QString(" and %1 more").arg(names.size() - kNamed);
}

}  // namespace

void SiteWindow::RemoveChosen() {
    if (run_) return;
    // The selection alone, never every camera shown for want of one; named in the order shown.
    QModelIndexList selected = table_->selectionModel()->selectedRows(kAddress);
    if (selected.isEmpty()) {
        SetStatus("Select the cameras to remove first");
        return;
    }
    // selectedRows promises no order, so the indexes are sorted by their row in the proxy, which
    // is the order on the screen.
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    std::vector<int> rows;
    QStringList names;
    for (const QModelIndex& index : selected) {
        // The model removes by its own rows, the names are read from the proxy's address column.
        // Both are gathered before Remove, after which the indexes no longer stand for these
        // cameras.
        rows.push_back(proxy_->mapToSource(index).row());
        names << index.data().toString();
    }
    const QString named = Cameras(selected.size()) + ": " + FewOf(names);
    if (!asking_.Confirm("Remove " + named + "?")) return;
    model_->Remove(rows);
    SetStatus("Removed " + named);
}

plan::Passwords SiteWindow::Passwords() {
    const platform::Settings& settings = platform::CurrentSettings();
    plan::Passwords passwords;
    passwords.MakerUser = settings.MakerUser;
    // The closure takes its own copy of settings, since CurrentSettings gives a reference and the
    // closure is used after this function has returned.
    passwords.Admin = [this, settings](const std::string&) -> std::optional<std::string> {
        if (!settings.DefaultPassword.empty()) return settings.DefaultPassword;
        // The answer is kept for the window's later commands, so the user is asked once. A
        // cancelled question leaves adminPassword_ without a value: the run is not started and the
        // next command asks again.
        if (!adminPassword_) adminPassword_ = asking_.Password("Password of the admin account:");
        return adminPassword_;
    };
    passwords.Maker = [this, settings](const std::string& user) -> std::optional<std::string> {
        if (!settings.MakerPassword.empty()) return settings.MakerPassword;
        if (!makerPassword_)
            makerPassword_ =
                asking_.Password("Password of the maker account " + CellText(user) + ":");
        return makerPassword_;
    };
    return passwords;
}

// Rows, status and buttons are left alone until Prepare has given a run. A refusal, a file that
// could not be written or a missing password therefore ends here with a message and the list as it
// was.
void SiteWindow::Start(const plan::Choices& choices) {
    if (run_) return;
    const std::vector<int> rows = ChosenRows();
    if (rows.empty()) {
        SetStatus("No camera to work on: press F5 to find them, or Ctrl+N to add them");
        return;
    }
    std::vector<fleet::Target> targets;
    // Built in the order of rows, so the nth target and the nth row are the same camera; the run
    // is given both.
    for (int r : rows) targets.push_back(model_->Camera(r));
    plan::Passwords passwords = Passwords();
    std::unique_ptr<plan::Run> run;
    try {
        run = plan::Prepare(choices, std::move(targets), passwords);
    } catch (const plan::Refusal& e) {
        SetStatus(CellText(Sentence(e.Text).toStdString()));
        return;
    } catch (const plan::NotWritten& e) {
        SetStatus(CellText(Sentence(e.Text).toStdString()));
        return;
    }
    if (!run) {
        SetStatus("Cancelled: no password");
        return;
    }
    const fleet::Action action = choices.Command;
    // Kept because Tick words the progress long after choices is gone, and the run's action alone
    // would read "Updating" for a plan.
    planning_ = choices.DryRun;
    // Done before the FleetRun exists, so that no post of the run can come ahead of it.
    model_->Begin(rows, action);
    run_ = std::make_unique<FleetRun>(*model_, std::move(run), rows);
    runStatus_->Start(rows.size());
    SetStatus(QString("%1 %2...").arg(Doing(action, choices.DryRun), Cameras(rows.size())));
    UpdateActions();
}

void SiteWindow::ReadInfo() {
    // Works with the choices of the last update accepted, or those loaded from the settings if
    // there was none.
    Start(PlanChoices(last_, fleet::Action::Info));
}

void SiteWindow::ShowUpdate() {
    if (run_) return;
    // The count is for the dialog alone; Start reads the chosen rows again once the dialog is
    // closed.
    UpdateDialog dialog(*settings_, static_cast<int>(ChosenRows().size()), this);
    if (dialog.exec() == QDialog::Accepted) Update(dialog.Choices());
}

void SiteWindow::ShowPlan() {
    if (run_) return;
    UpdateDialog dialog(*settings_, static_cast<int>(ChosenRows().size()), this);
    dialog.setWindowTitle("Plan: " + dialog.windowTitle());
    if (auto* buttons = dialog.findChild<QDialogButtonBox*>()) {
        // No mnemonic: Enter presses it, and Alt+P is the package's.
        buttons->button(QDialogButtonBox::Ok)->setText("Plan");
        buttons->button(QDialogButtonBox::Ok)->setAccessibleName("Start the plan");
    }
    if (dialog.exec() == QDialog::Accepted) Plan(dialog.Choices());
}

void SiteWindow::Update(const UpdateChoices& c, bool dryRun) {
    uint64_t rate = 0;
    const QString problem = CheckChoices(c, rate);
    if (!problem.isEmpty()) {
        // The status line is one line: a catalog's faults one after the other.
        SetStatus(QString(problem).replace('\n', "; ").replace(":;", ":"));
        return;
    }
    // Stored only after the check, so choices that were refused do not reach a later read or
    // reset.
    last_ = c;
    plan::Choices choices = PlanChoices(c, fleet::Action::Update);
    choices.DryRun = dryRun;
    // A journal named in the choices themselves goes before the one opened from the menu.
    if (choices.Resume.empty()) choices.Resume = resume_.toStdString();
    // When Prepare refuses, run_ stays null and resume_ is kept, so a corrected update still
    // resumes the journal.
    Start(choices);
    // A plan only reads the journal: the update after it still resumes it.
    if (run_ && !dryRun) resume_.clear();
}

void SiteWindow::FactoryReset() {
    if (run_) return;
    const size_t count = ChosenRows().size();
    if (count == 0) {
        SetStatus("No camera to work on: press F5 to find them, or Ctrl+N to add them");
        return;
    }
    const QString question =
        count == 1 ? QString("Reset 1 camera to its factory settings? Its settings are lost.")
                   : QString("Reset %1 cameras to their factory settings? Their settings are lost.")
                         .arg(count);
    if (!asking_.Confirm(question)) return;
    plan::Choices choices = PlanChoices(last_, fleet::Action::Reset);
    // Set after the question alone; this is how the plan learns that the user agreed to the loss.
    choices.ResetConfirmed = true;
    Start(choices);
}

// Only asks the work to stop and returns at once. run_ and search_ stay until Tick sees them done,
// so the window remains busy meanwhile.
void SiteWindow::Stop() {
    if (run_) run_->Stop();
    if (search_) search_->Stop();
    if (Busy()) SetStatus("Stopping...");
}

void SiteWindow::Tick() {
    if (run_) run_->PostProgress();
    if (run_ && run_->Done()) {
        // Finish and Flush come before the records are read, so that the summary and the failure
        // count include what the run posted last.
        run_->Finish();
        model_->Flush();
        const std::vector<fleet::Record> records = model_->Records(run_->Rows());
        QString summary = QString::fromStdString(report::SummaryLine(records));
        const std::string refused = run_->Refused();
        // A refusal takes the place of the summary, while a journal that could not be written is
        // added to whichever of the two is shown.
        if (!refused.empty()) summary = CellText(Sentence(refused).toStdString());
        if (!run_->JournalError().empty())
            summary += "; the journal could not be written: " + CellText(run_->JournalError());
        SetStatus(summary);
        runStatus_->Finish(model_->CountOutcome(run_->Rows(), fleet::Outcome::Failure));
        // Dropped last, as the lines above still read its rows. With run_ null, the progress part
        // at the end of this tick is skipped and does not write over the summary.
        run_.reset();
        UpdateActions();
    }
    if (search_ && search_->Done()) {
        // As with a run, the model is flushed before the status tells what was found, so that the
        // list and the number agree.
        const size_t found = search_->Finish();
        model_->Flush();
        SetStatus(search_->Problem().empty()
                      ? QString::fromStdString(discovery::FoundCameras(found))
                      : CellText(search_->Problem()));
        search_.reset();
        UpdateActions();
    }
    // Changes posted since the last tick reach the table together here, which is what keeps
    // repaints to the timer's pace.
    model_->Flush();
    // Once stopping, the progress line is no longer written, so "Stopping..." stands until the
    // summary replaces it.
    if (run_ && !run_->Stopping()) {
        const size_t done = model_->CountDone(run_->Rows());
        runStatus_->Show(done, model_->CountOutcome(run_->Rows(), fleet::Outcome::Failure));
        QString status = QString("%1 %2: %3 done")
                             .arg(Doing(run_->Command(), planning_), Cameras(run_->Rows().size()))
                             .arg(done);
        // While cameras wait for a bake, the hours allowed or a pause: why.
        const fleet::Notice notice = run_->LastNotice();
        if (notice.What != fleet::Notice::Kind::None) status += "; " + CellText(notice.Text);
        SetStatus(status);
    }
}

void SiteWindow::ShowExport() {
    // Both input and output: the dialog starts on CSV and leaves the filter the user picked, which
    // ChooseExport uses with the path.
    QString filter = kCsvFilter;
    const QString path = QFileDialog::getSaveFileName(
        this, "Export report", settings_->value("exportFolder").toString(),
        QString(kCsvFilter) + ";;" + kJsonFilter, &filter);
    if (path.isEmpty()) return;
    const ExportTarget target = ChooseExport(path, filter);
    // The dialog asked about the name as typed; a file under the name made from it is asked here.
    if (target.Extended && QFileInfo::exists(target.Path) &&
        !asking_.Confirm(target.Path + " already exists. Replace it?"))
        return;
    // Remembered even if the export then fails, so that the next dialog opens in the same folder.
    settings_->setValue("exportFolder", QFileInfo(target.Path).absolutePath());
    QString error;
    if (!ExportReport(target.Path, target.Format, error)) {
        QMessageBox::warning(this, "Export report", error);
        SetStatus(error);
    }
}

bool SiteWindow::ExportReport(const QString& path, QString& error) {
    // Without a format given, the name decides: "a.JSON" is written as JSON, and a name with
    // another ending or none as CSV.
    return ExportReport(
        path, path.endsWith(".json", Qt::CaseInsensitive) ? ReportFormat::Json : ReportFormat::Csv,
        error);
}

bool SiteWindow::ExportReport(const QString& path, ReportFormat format, QString& error) {
    const std::vector<fleet::Record> records = model_->Records(ChosenRows());
    const std::string text = ReportText(records, format);
    // QSaveFile writes beside the target and puts the new file in place on commit, so a report
    // already there survives a failed write.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = "Cannot write " + path + ": " + file.errorString();
        return false;
    }
    const qint64 size = static_cast<qint64>(text.size());
    // A short write counts as a failure too. commit runs only after a full write, and its own
    // failure takes the same way out.
    if (file.write(text.data(), size) != size || !file.commit()) {
        error = "Cannot write " + path + ": " + file.errorString();
        file.cancelWriting();
        return false;
    }
    // The three texts go in with one arg call, so a "%1" in the path is not taken for a
    // placeholder.
    SetStatus(QString("Report of %1 saved in %2 (%3)")
                  .arg(Cameras(records.size()), path,
                       format == ReportFormat::Json ? QString("JSON") : QString("CSV")));
    return true;
}

void SiteWindow::ShowOpenJournal() {
    if (run_) return;
    const QString path = QFileDialog::getOpenFileName(this, "Open journal",
                                                      settings_->value("journalFolder").toString());
    if (path.isEmpty()) return;
    settings_->setValue("journalFolder", QFileInfo(path).absolutePath());
    QString error;
    if (!OpenJournal(path, error)) {
        QMessageBox::warning(this, "Open journal", error);
        SetStatus(error);
    }
}

bool SiteWindow::OpenJournal(const QString& path, QString& error) {
    if (run_) return false;
    journal::Contents contents;
    std::string why;
    if (!journal::ReadFile(path.toStdString(), contents, why)) {
        error = CellText(Sentence(why).toStdString());
        return false;
    }
    // As the journal's writer judges a file: one with neither a header nor an entry is none.
    if (contents.Foreign || (!contents.Head && contents.Entries.empty())) {
        error = "The file " + path + " is not a journal";
        return false;
    }
    const std::vector<fleet::Record> records = plan::JournalRecords(contents);
    std::vector<fleet::Target> targets;
    for (const fleet::Record& r : records) targets.push_back(r.Camera);
    // Add comes first so that the search below finds rows for cameras the list did not hold yet.
    model_->Add(targets);
    // Each camera's row, found by its address as Add keeps them.
    std::vector<int> rows;
    for (const fleet::Record& r : records) {
        // Add does not tell which rows it used, so the list is walked for each record. The work
        // grows with records times rows.
        for (int row = 0; row < model_->rowCount(); ++row) {
            const fleet::Target t = model_->Camera(row);
            if (t.Host == r.Camera.Host && t.Port == r.Camera.Port) {
                // The row is begun as an update before the journal's record is posted to it, the
                // same order a live run follows.
                model_->Begin({row}, fleet::Action::Update);
                model_->Post(row, r);
                break;
            }
        }
    }
    // Shows the records at once instead of at the next tick.
    model_->Flush();
    // Set at the end, so that a file which could not be opened leaves an earlier journal still to
    // be resumed.
    resume_ = path;
    SetStatus(QString("%1 camera%2 in the journal %3; the next update resumes it")
                  .arg(records.size())
                  .arg(records.size() == 1 ? "" : "s")
                  .arg(path));
    return true;
}

void SiteWindow::closeEvent(QCloseEvent* event) {
    if (Busy()) {
        if (!asking_.Confirm("Cameras are being worked on. Stop the work and close?")) {
            // An ignored event keeps the window open and the work going.
            event->ignore();
            return;
        }
        // As Stop: every wait ends at once, so the threads are joined within moments.
        run_.reset();
        search_.reset();
    }
    // The work has ended by now, so the list no longer changes under the save. KeepSite goes first
    // because it may ask about a held file; Remember then stores the window's layout, whether or
    // not the site changed.
    KeepSite();
    Remember();
    event->accept();
}

// The site: kept in its file, opened again at start; the table's menus, keys and count.

namespace {

// A change is saved this long after it, so that a search adding cameras writes the file once.
constexpr int kSaveDelayMs = 1000;
const QString kSiteSuffix = ".site.json";

// The site's name as the title shows it: its file's name without the suffix.
QString SiteName(const QString& path) {
    QString name = QFileInfo(path).fileName();
    // Cuts this one ending: "north.site.json" becomes "north", while "north.json" keeps its name
    // whole.
    if (name.endsWith(kSiteSuffix)) name.chop(kSiteSuffix.size());
    return name;
}

// ReadSiteFile opens the path through the system and needs its bytes in the encoding of file
// names, not as display text.
std::string LocalPath(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// A name or path as the status shows it: escaped as camera text is.
QString Shown(const QString& text) {
    return CellText(text.toStdString());
}

}  // namespace

// Ends the window's construction: first the actions and menus, then the count, then the saved
// layout, and last the site, whose text goes into boxes that must be fully connected to the filter
// by then.
void SiteWindow::MakeSiteParts() {
    auto* newSite = MakeAction("&New site", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N),
                               "Start a site of no cameras", &SiteWindow::NewSite);
    auto* openSite = MakeAction("&Open site...", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O),
                                "Open a site's cameras from its file", &SiteWindow::ShowOpenSite);
    auto* saveSite = MakeAction("&Save site", QKeySequence(Qt::CTRL | Qt::Key_S),
                                "Save the site's cameras in its file", &SiteWindow::ShowSaveSite);
    auto* saveSiteAs =
        MakeAction("Save site &as...", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S),
                   "Save the site's cameras in a file of your choice", &SiteWindow::ShowSaveSiteAs);
    auto* copy =
        MakeAction("&Copy address", QKeySequence(Qt::CTRL | Qt::Key_C),
                   "Copy the selected cameras' addresses, one a line", &SiteWindow::CopyAddresses);
    newSite->setObjectName("newSite");
    openSite->setObjectName("openSite");
    saveSite->setObjectName("saveSite");
    saveSiteAs->setObjectName("saveSiteAs");
    copy->setObjectName("copyAddress");
    if (QAction* remove = Action("remove")) remove->setText("Re&move...");

    auto* file = new QMenu("&File", this);
    file->setAccessibleName("File");
    file->addActions({newSite, openSite, saveSite, saveSiteAs});
    // Put before the first menu. value(0) gives null for an empty bar, in which case insertMenu
    // appends.
    menuBar()->insertMenu(menuBar()->actions().value(0), file);
    QMenu* view = menuBar()->addMenu("&View");
    view->setAccessibleName("View");
    QMenu* columns = view->addMenu("&Columns");
    columns->setAccessibleName("Columns");
    table_->FillColumnMenu(columns);
    // Filled again whenever it opens, because which columns are hidden can change after the first
    // filling, as when the header's saved state is restored below.
    connect(columns, &QMenu::aboutToShow, this,
            [this, columns] { table_->FillColumnMenu(columns); });
    table_->SetRowActions(
        {Action("info"), Action("update"), Action("reset"), nullptr, Action("remove"), copy});

    count_ = new QLabel(this);
    count_->setAccessibleName("Shown and selected");
    statusBar()->addPermanentWidget(count_);
    // The proxy's signals cover both a changed list and a changed filter, as either one alters the
    // rows it shows.
    connect(proxy_, &QAbstractItemModel::rowsInserted, this, [this] { UpdateCount(); });
    connect(proxy_, &QAbstractItemModel::rowsRemoved, this, [this] { UpdateCount(); });
    connect(proxy_, &QAbstractItemModel::modelReset, this, [this] { UpdateCount(); });
    connect(proxy_, &QAbstractItemModel::layoutChanged, this, [this] { UpdateCount(); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this] { UpdateCount(); });
    UpdateCount();

    auto* keys = new WindowKeys(this);
    filterBox_->installEventFilter(keys);
    discoveryTarget_->installEventFilter(keys);

    restoreGeometry(settings_->value("window/geometry").toByteArray());
    restoreState(settings_->value("window/state").toByteArray());
    QHeaderView* header = table_->horizontalHeader();
    // Without a usable saved state, as at the first start, this is false and the widths and
    // sorting of MakeTable remain.
    if (header->restoreState(settings_->value("table/header").toByteArray())) {
        // A saved state may hide the address column; it is shown again because the address is what
        // tells the cameras apart.
        header->setSectionHidden(kAddress, false);
        table_->sortByColumn(header->sortIndicatorSection(), header->sortIndicatorOrder());
    }

    // Each start() begins the wait anew, so a stream of changes is written one pause after the
    // last of them.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(kSaveDelayMs);
    connect(&saveTimer_, &QTimer::timeout, this, [this] { Remember(); });
    OpenSiteAtStart();
    // Connected after OpenSiteAtStart, so that filling the window from the file does not count as
    // a change to be saved.
    connect(model_, &CameraModel::CamerasChanged, this, &SiteWindow::SiteChanged);
    connect(filterBox_, &QLineEdit::textChanged, this, &SiteWindow::SiteChanged);
    connect(discoveryTarget_, &QLineEdit::textChanged, this, &SiteWindow::SiteChanged);
}

QString SiteWindow::UnnamedSitePath() const {
    return siteFolder_ + "/unnamed" + kSiteSuffix;
}

// An empty sitePath_ stands for the unnamed site, so code that needs a real file asks here and not
// the member.
QString SiteWindow::SitePath() const {
    return sitePath_.isEmpty() ? UnnamedSitePath() : sitePath_;
}

void SiteWindow::SetSitePath(const QString& path) {
    // The unnamed site's own path is stored as empty, so opening or saving that very file by name
    // makes the window unnamed again instead of titling it "unnamed".
    sitePath_ = path == UnnamedSitePath() ? QString() : path;
    settings_->setValue("site/file", sitePath_);
    setWindowTitle(sitePath_.isEmpty() ? "Tarnwick Site"
                                       : SiteName(sitePath_) + " - Tarnwick Site");
}

void SiteWindow::OpenSiteAtStart() {
    // Comes before the read, so the path stays the window's even when the file cannot be read, and
    // a later save goes there.
    SetSitePath(settings_->value("site/file").toString());
    // The first start: no site yet, nothing to say.
    if (sitePath_.isEmpty() && !QFileInfo::exists(UnnamedSitePath())) return;
    const SiteRead read = ReadSiteFile(LocalPath(SitePath()));
    if (!read.Error.empty()) {
        // The window opens all the same, empty; the file is not written over unasked.
        siteHeld_ = Shown(Sentence(read.Error));
        SetStatus(siteHeld_ +
                  "; the list starts empty, and the file is left as it is until the site is "
                  "saved (Ctrl+S)");
        return;
    }
    LoadSite(SitePath(), read);
}

// Replaces what the window holds without asking; OpenSite has called KeepSite before. The path is
// set before the status is made, as the status takes the site's name from it.
void SiteWindow::LoadSite(const QString& path, const SiteRead& read) {
    model_->Clear();
    model_->Add(read.Site.Cameras);
    SetSitePath(path);
    QString status = QString("Opened %1: %2")
                         .arg(sitePath_.isEmpty() ? QString("the unnamed site")
                                                  : "the site " + Shown(SiteName(sitePath_)),
                              Cameras(model_->rowCount()));
    // A file read whole may be saved over freely. One with parts left out is held, since an
    // automatic save would write only what was understood and lose the rest.
    if (read.Problems.empty()) {
        siteHeld_.clear();
    } else {
        QStringList problems;
        for (const std::string& p : read.Problems) problems << CellText(p);
        const QString left = "left out of it: " + FewOf(problems, "; ");
        siteHeld_ = "The site file " + Shown(path) + " was read in part, " + left;
        status += "; " + left + "; the file is left as it is until the site is saved (Ctrl+S)";
    }
    // Before the filter, which covers the status when it cannot be read.
    SetStatus(status);
    filterBox_->setText(QString::fromStdString(read.Site.Filter));
    discoveryTarget_->setText(QString::fromStdString(read.Site.DiscoveryTarget));
    // When a site is opened later than at start, the lines above have set off SiteChanged through
    // its connections. The timer is stopped and the mark taken back, as the window now matches the
    // file.
    saveTimer_.stop();
    siteChanged_ = false;
}

void SiteWindow::SiteChanged() {
    siteChanged_ = true;
    // A held site starts no timer, but the change is still marked, so KeepSite asks about it
    // before the list goes.
    if (siteHeld_.isEmpty()) saveTimer_.start();
}

// Writes the file and nothing more: siteChanged_, siteHeld_ and the path are for the callers to
// settle once it returns true.
bool SiteWindow::WriteSite(const QString& path, QString& error) {
    SiteContents site;
    // Takes the rows of the model, so cameras the filter hides are saved too and the table's
    // sorting does not alter the file.
    for (int row = 0; row < model_->rowCount(); ++row) site.Cameras.push_back(model_->Camera(row));
    site.Filter = filterBox_->text().toStdString();
    site.DiscoveryTarget = discoveryTarget_->text().toStdString();
    const std::string text = SiteText(site);
    const QString shown = Shown(path);
    // mkpath also succeeds when the folder is there already; the first save may be what makes it.
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        error = "Cannot save the site in " + shown + ": its folder cannot be made";
        return false;
    }
    QSaveFile file(path);
    const qint64 size = static_cast<qint64>(text.size());
    // The steps run left to right and stop at the first that fails, so commit is not reached after
    // a short write and the old file stays.
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), size) != size ||
        !file.commit()) {
        error = "Cannot save the site in " + shown + ": " + file.errorString();
        file.cancelWriting();
        return false;
    }
    return true;
}

void SiteWindow::Remember() {
    // Called from the timer, from closing and from the destructor; a save still pending is carried
    // out here, so its timer is not needed.
    saveTimer_.stop();
    // A failed write leaves siteChanged_ set, so the next call tries again. The window's layout
    // below is stored even when the site is not.
    if (siteChanged_ && siteHeld_.isEmpty()) {
        QString error;
        if (WriteSite(SitePath(), error)) {
            siteChanged_ = false;
        } else {
            SetStatus(error);
        }
    }
    settings_->setValue("window/geometry", saveGeometry());
    settings_->setValue("window/state", saveState());
    settings_->setValue("table/header", table_->horizontalHeader()->saveState());
    settings_->sync();
}

// Called before the listed site gives way to another or the window closes. Without a hold it just
// saves; with one, the user decides whether the file is replaced.
void SiteWindow::KeepSite() {
    if (!siteChanged_) return;
    if (siteHeld_.isEmpty()) {
        Remember();
        return;
    }
    // Cleared before the question, so a no gives the changes up and they are not asked about a
    // second time.
    siteChanged_ = false;
    const QString question = QString("%1. Replace it with the %2 listed now?")
                                 .arg(siteHeld_, Cameras(model_->rowCount()));
    if (!asking_.Confirm(question)) return;
    QString error;
    if (!WriteSite(SitePath(), error)) {
        SetStatus(error);
        return;
    }
    // The hold ends only when the file was written; after a failed write it still protects what is
    // there.
    siteHeld_.clear();
}

void SiteWindow::NewSite() {
    if (Busy()) return;
    // The new site is the unnamed one: what that held is asked about before it goes.
    QString lost;
    const QString unnamed = UnnamedSitePath();
    // If the window shows the unnamed site, the list itself is what would be lost. Otherwise it is
    // the file left on disk, which is read here to count its cameras. One that reads well and has
    // no cameras is replaced without a question.
    if (sitePath_.isEmpty()) {
        if (model_->rowCount() > 0) {
            lost = "The unnamed site and its " + Cameras(model_->rowCount()) + " are forgotten";
        } else if (!siteHeld_.isEmpty()) {
            lost = "The unnamed site's file, which was not read whole, is written over";
        }
    } else if (QFileInfo::exists(unnamed)) {
        const SiteRead read = ReadSiteFile(LocalPath(unnamed));
        if (!read.Error.empty()) {
            lost = "The unnamed site's file, which could not be read, is written over";
        } else if (!read.Site.Cameras.empty()) {
            lost = "The unnamed site and its " +
                   Cameras(static_cast<qsizetype>(read.Site.Cameras.size())) + " are forgotten";
        }
    }
    if (!lost.isEmpty() &&
        !asking_.Confirm("Start a new site? " + lost + " (Save site as... keeps them).")) {
        return;
    }
    // A named site is saved before its list is cleared. The unnamed one is not, as its file is the
    // one about to be replaced.
    if (!sitePath_.isEmpty()) KeepSite();
    // Clearing may start the save timer while the path is still the old site's. The timer cannot
    // fire until control returns to the event loop, and by then the path is changed and Remember
    // has stopped it.
    model_->Clear();
    filterBox_->clear();
    discoveryTarget_->clear();
    SetSitePath({});
    siteHeld_.clear();
    // Set by hand, since clearing boxes and a list that were empty may signal no change; the empty
    // site is to be written regardless.
    siteChanged_ = true;
    Remember();
    SetStatus("A new site: press F5 to find the cameras, or Ctrl+N to add them by address");
}

bool SiteWindow::OpenSite(const QString& path, QString& error) {
    if (Busy()) {
        error = "Stop the work under way before opening another site";
        return false;
    }
    // Read before anything in the window changes, so a file that cannot be read leaves the present
    // site listed.
    const SiteRead read = ReadSiteFile(LocalPath(path));
    if (!read.Error.empty()) {
        error = CellText(Sentence(read.Error).toStdString());
        return false;
    }
    KeepSite();
    LoadSite(path, read);
    return true;
}

// An order to save is itself the user's consent, so a held file is written without a question and
// the hold ends. Path and marks change only after the write succeeded; a failed save leaves the
// window with its former file.
bool SiteWindow::SaveSiteAs(const QString& path, QString& error) {
    if (!WriteSite(path, error)) return false;
    SetSitePath(path);
    siteHeld_.clear();
    siteChanged_ = false;
    saveTimer_.stop();
    SetStatus(QString("Saved the site, %1, in %2").arg(Cameras(model_->rowCount()), Shown(path)));
    return true;
}

void SiteWindow::ShowOpenSite() {
    if (Busy()) return;
    const QString path = QFileDialog::getOpenFileName(
        this, "Open site", settings_->value("site/folder", siteFolder_).toString(),
        "Sites (*" + kSiteSuffix + ");;All files (*)");
    if (path.isEmpty()) return;
    // Open and save share this folder setting, so each dialog starts where the other was last
    // used.
    settings_->setValue("site/folder", QFileInfo(path).absolutePath());
    QString error;
    if (!OpenSite(path, error)) {
        QMessageBox::warning(this, "Open site", error);
        SetStatus(error);
    }
}

void SiteWindow::ShowSaveSite() {
    // The unnamed site has no file of the user's choosing yet, so saving it asks for one.
    if (sitePath_.isEmpty()) {
        ShowSaveSiteAs();
        return;
    }
    QString error;
    if (!SaveSiteAs(sitePath_, error)) {
        QMessageBox::warning(this, "Save site", error);
        SetStatus(error);
    }
}

void SiteWindow::ShowSaveSiteAs() {
    QString path = QFileDialog::getSaveFileName(
        this, "Save site as", settings_->value("site/folder", siteFolder_).toString(),
        "Sites (*" + kSiteSuffix + ");;All files (*)");
    if (path.isEmpty()) return;
    // "north" becomes "north.site.json", while "north.json" or "north.JSON" is taken as typed.
    if (!path.endsWith(".json", Qt::CaseInsensitive)) path += kSiteSuffix;
    settings_->setValue("site/folder", QFileInfo(path).absolutePath());
    QString error;
    if (!SaveSiteAs(path, error)) {
        QMessageBox::warning(this, "Save site as", error);
        SetStatus(error);
    }
}

void SiteWindow::CopyAddresses() {
    QModelIndexList selected = table_->selectionModel()->selectedRows(kAddress);
    // Unlike the commands, copying does not fall back to the rows shown when none is selected.
    if (selected.isEmpty()) {
        SetStatus("Select the cameras whose addresses to copy first");
        return;
    }
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString lines;
    for (const QModelIndex& index : selected) {
        // The address is made from the camera in the model and not from the cell's text, with the
        // proxy's row mapped to the model's first.
        lines += QString::fromStdString(
                     fleet::TargetText(model_->Camera(proxy_->mapToSource(index).row()))) +
                 "\n";
    }
    QGuiApplication::clipboard()->setText(lines);
    SetStatus(
        QString("Copied %1 address%2").arg(selected.size()).arg(selected.size() == 1 ? "" : "es"));
}

QString SiteWindow::CountText() const {
    // With a filter that passes 3 of 12 cameras and one row selected: "3 of 12 shown, 1 selected".
    return QString("%1 of %2 shown, %3 selected")
        .arg(proxy_->rowCount())
        .arg(model_->rowCount())
        .arg(table_->selectionModel()->selectedRows().size());
}

void SiteWindow::UpdateCount() {
    count_->setText(CountText());
    // The name finds the label; the description is what a screen reader reads of it.
    count_->setAccessibleDescription(count_->text());
}

}  // namespace site
