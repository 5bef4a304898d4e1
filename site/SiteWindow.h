#pragma once
// tarnwick-site's window: every camera of the site in one table, commands on the selection (or
// on every camera the filter shows when nothing is selected), one status line that sums up.
#include <QMainWindow>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "site/CameraModel.h"
#include "site/Export.h"
#include "site/Filter.h"
#include "site/TableMenus.h"
#include "site/UpdateDialog.h"

class QAction;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QMenu;
class QTableView;

namespace site {

class DetailPane;
class FilterFeedback;
class FleetRun;
class RunStatus;
class Search;
struct SiteRead;

// Sorts by each column's sort key and shows the rows the filter accepts.
class FilterProxy : public QSortFilterProxyModel {
    Q_OBJECT
  public:
    explicit FilterProxy(QObject* parent = nullptr);
    void SetFilter(const QString& text);
    // Why the filter text is refused; empty when it is a filter.
    const QString& FilterError() const { return filter_.Error(); }

  protected:
    bool filterAcceptsRow(int row, const QModelIndex& parent) const override;
    // Versions in version order (1.0.10 after 1.0.9); the other columns by their sort key.
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

  private:
    Filter filter_;
};

class SiteWindow : public QMainWindow {
    Q_OBJECT
  public:
    // What the window asks its user; replaced by tests.
    struct Asking {
        // A yes/no question; true for yes.
        std::function<bool(const QString& question)> Confirm;
        // A masked password prompt; nothing when cancelled.
        std::function<std::optional<std::string>(const QString& label)> Password;
    };
    // settings: where the update dialog's choices, the columns and the window's size are kept,
    // and which site was open (the user's tarnwick-site settings when null). siteFolder: where
    // sites are kept unless saved elsewhere, the unnamed one among them; empty: the user's data
    // folder with the user's settings, the settings file's folder with settings given.
    explicit SiteWindow(std::unique_ptr<QSettings> settings = nullptr, QWidget* parent = nullptr,
                        const QString& siteFolder = {});
    ~SiteWindow() override;

    void SetAsking(Asking asking) { asking_ = std::move(asking); }

    // The commands, as the menu and toolbar run them.
    void Find();
    void ReadInfo();
    void ShowUpdate();
    // dryRun: every chosen camera read and told what the update would send (the Package and
    // Wave columns), nothing sent.
    void Update(const UpdateChoices& choices, bool dryRun = false);
    void ShowPlan();
    void Plan(const UpdateChoices& choices) { Update(choices, true); }
    void FactoryReset();
    void Stop();
    void RemoveChosen();
    void ShowAdd();
    // Adds the cameras of hosts-file text (fleet::ReadHostsText); the lines that are no camera
    // address, as shown (password masked, escaped, cut to 80 characters). The status names
    // each with its line number and why.
    QStringList AddText(const QString& text);
    void ShowExport();
    void ShowOpenJournal();
    // Lists the cameras of an earlier run's journal with their last state, and makes the next
    // update resume it (as tarnwick-cli update --resume): the cameras it shows done are left
    // out, those its package may have reached followed. False with error when it cannot be read
    // as a journal.
    bool OpenJournal(const QString& path, QString& error);
    // The chosen rows' report (JSON for a .json path, else CSV), written whole or not at all.
    bool ExportReport(const QString& path, QString& error);
    bool ExportReport(const QString& path, ReportFormat format, QString& error);

    bool Busy() const;
    CameraModel& Model() { return *model_; }
    FilterProxy& Proxy() { return *proxy_; }
    QTableView& Table() { return *table_; }
    QLineEdit& FilterBox() { return *filterBox_; }
    // The filter box's error line, the current row's details and the status bar's gauge.
    FilterFeedback& FilterMessage() { return *filterFeedback_; }
    DetailPane& Details() { return *details_; }
    RunStatus& Gauge() { return *runStatus_; }
    // Where Find sends its request instead of broadcasting (ADDR[:PORT]); empty:
    // TARNWICK_DISCOVERY_TARGET's, else every interface.
    QLineEdit& DiscoveryTarget() { return *discoveryTarget_; }
    QString StatusText() const;
    // The model rows a command works on: the selected ones, else every row shown.
    std::vector<int> ChosenRows() const;
    QAction* Action(const QString& name) const;

    // The site: its cameras, filter and discovery target in a file (site/SiteFile.h), saved a
    // second after each change and at close, to the unnamed site in the site folder until it is
    // saved under a name; the site open at close is opened again at the next start. A file that
    // was not read whole is not written over until the site is saved by hand (Ctrl+S), or at
    // close when the user agrees.
    void NewSite();
    void ShowOpenSite();
    void ShowSaveSite();
    void ShowSaveSiteAs();
    // False with error (naming the file) when path cannot be read as a site: the list is left
    // as it was. A site read in part is opened, what was left out named in the status.
    bool OpenSite(const QString& path, QString& error);
    // Writes the site to path whole or not at all; path becomes the site's file.
    bool SaveSiteAs(const QString& path, QString& error);
    // The site's file: the unnamed site's while it has no name of its own.
    QString SitePath() const;
    QString UnnamedSitePath() const;
    // Writes what the window remembers now rather than later: the site to its file, the
    // columns (widths, order, those hidden, the sort) and the window's size to the settings.
    void Remember();
    // The selected rows' addresses on the clipboard, one a line (as Add takes them).
    void CopyAddresses();
    // "N of M shown, K selected", as the status bar shows it.
    QString CountText() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Tick();
    // Works choices on the chosen rows through the plan the command line uses.
    void Start(const plan::Choices& choices);
    plan::Passwords Passwords();
    void SetStatus(const QString& text);
    void UpdateActions();
    // The filter and discovery target boxes, the camera table, the menus and tool bar.
    QHBoxLayout* MakeSearchRow(QWidget* central);
    QTableView* MakeTable(QWidget* central);
    void MakeActions();
    void AddSortMenu(QMenu* menu);
    // The site's block: the File and View menus, the rows' menu, the count in the status bar,
    // the window's keys kept from the text boxes; the columns and size restored, the site opened.
    void MakeSiteParts();
    void OpenSiteAtStart();
    void LoadSite(const QString& path, const SiteRead& read);
    void SiteChanged();
    bool WriteSite(const QString& path, QString& error);
    // The current site kept before another takes its place: saved, or when its file was not
    // read whole, saved only if the user agrees.
    void KeepSite();
    void SetSitePath(const QString& path);
    void UpdateCount();
    QAction* MakeAction(const QString& text, const QKeySequence& key, const QString& tip,
                        void (SiteWindow::*slot)());

    std::unique_ptr<QSettings> settings_;
    CameraModel* model_;
    FilterProxy* proxy_;
    CameraTable* table_;
    QLineEdit* filterBox_;
    FilterFeedback* filterFeedback_;
    DetailPane* details_;
    RunStatus* runStatus_;
    QLineEdit* discoveryTarget_;
    QLabel* status_;
    QTimer tick_;
    std::unique_ptr<FleetRun> run_;
    std::unique_ptr<Search> search_;
    std::vector<QAction*> actions_;
    Asking asking_;
    // Asked once per run of the program when the settings hold none.
    std::optional<std::string> adminPassword_;
    std::optional<std::string> makerPassword_;
    // The last update's choices: their jobs, accounts and trust serve every command.
    UpdateChoices last_;
    // The status a refused filter text covers (null while none does).
    QString filterCovered_;
    // The run under way is a dry run.
    bool planning_ = false;
    // The journal the next update resumes; empty: none.
    QString resume_;

    // The site.
    QString siteFolder_;
    QString sitePath_;  // empty: the unnamed site
    QTimer saveTimer_;
    // Why the site's file is not written over (it was not read whole); empty: it may be.
    QString siteHeld_;
    // The list or the site's choices changed since its file was read or written.
    bool siteChanged_ = false;
    QLabel* count_ = nullptr;
};

}  // namespace site
