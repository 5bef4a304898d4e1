// The site window as a day's work meets it, offscreen: the site kept in its file and opened again
// at the next start with the columns as they were left; the rows' menu, the column chooser, the
// count of rows shown and selected, and the window's keys pressed in the filter box and the table.
// No camera is asked anything: nothing here leaves the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "site/CameraModel.h"
#include "site/SiteFile.h"
#include "site/SiteWindow.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "support/XServer.h"

namespace {

using testsupport::Slurp;

class SiteTableTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Valid()); }

    // The window as the program opens it, with this test's settings and site folder.
    std::unique_ptr<site::SiteWindow> Open() {
        auto window = std::make_unique<site::SiteWindow>(
            std::make_unique<QSettings>(QString::fromStdString(dir_.File("site.conf")),
                                        QSettings::IniFormat),
            nullptr, QString::fromStdString(Sites()));
        site::SiteWindow::Asking asking;
        asking.Confirm = [this](const QString& question) {
            questions_.push_back(question.toStdString());
            return answer_;
        };
        asking.Password = [](const QString&) { return std::optional<std::string>(); };
        window->SetAsking(asking);
        return window;
    }
    std::string Sites() const { return dir_.File("sites"); }
    std::string Unnamed() const { return Sites() + "/unnamed.site.json"; }

    // The address column as shown, top to bottom.
    static std::vector<std::string> Shown(site::SiteWindow& window) {
        std::vector<std::string> rows;
        const QAbstractItemModel& proxy = window.Proxy();
        for (int r = 0; r < proxy.rowCount(); ++r)
            rows.push_back(proxy.index(r, site::kAddress).data().toString().toStdString());
        return rows;
    }
    static std::string Status(site::SiteWindow& window) {
        return window.StatusText().toStdString();
    }
    static void SelectShown(site::SiteWindow& window, const std::vector<int>& rows) {
        QTableView& table = window.Table();
        table.clearSelection();
        for (int r : rows) {
            table.selectionModel()->select(window.Proxy().index(r, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
    }

    testsupport::TempDir dir_{"tw-site-table"};
    std::vector<std::string> questions_;
    bool answer_ = true;
};

TEST_F(SiteTableTest, TheSiteAndTheColumnsAreAsTheyWereLeftAtTheNextStart) {
    {
        auto window = Open();
        window->show();
        window->AddText("10.0.0.2\nhttps://cam-7.local:8443\n10.0.0.10:8080\n");
        // Found again by discovery: the interface it answered on is learnt.
        window->Model().Add({fleet::Target("10.0.0.2", 80, "eth1")});
        window->FilterBox().setText("10.0.0.");
        window->DiscoveryTarget().setText("10.0.0.255");
        window->resize(930, 510);
        QHeaderView* header = window->Table().horizontalHeader();
        header->resizeSection(site::kModel, 222);
        header->moveSection(header->visualIndex(site::kMessage), 1);
        header->setSectionHidden(site::kWave, true);
        window->Table().sortByColumn(site::kAddress, Qt::DescendingOrder);
        window->close();
    }
    // Beside the settings, never in them; no file besides the site's and the settings.
    EXPECT_EQ(std::string::npos, Slurp(dir_.File("site.conf")).find("10.0.0.2"));
    const site::SiteRead file = site::ReadSiteFile(Unnamed());
    ASSERT_EQ("", file.Error);
    EXPECT_EQ(3u, file.Site.Cameras.size());

    auto window = Open();
    window->show();
    site::CameraModel& model = window->Model();
    ASSERT_EQ(3, model.rowCount());
    EXPECT_EQ("eth1", model.Camera(0).Interface);
    EXPECT_EQ(fleet::Scheme::Https, model.Camera(1).Scheme);
    EXPECT_EQ(8443, model.Camera(1).Port);
    EXPECT_EQ("10.0.0.", window->FilterBox().text().toStdString());
    EXPECT_EQ("10.0.0.255", window->DiscoveryTarget().text().toStdString());
    EXPECT_EQ(std::vector<std::string>({"10.0.0.10:8080", "10.0.0.2"}), Shown(*window));
    EXPECT_EQ("2 of 3 shown, 0 selected", window->CountText().toStdString());
    EXPECT_EQ("Opened the unnamed site: 3 cameras", Status(*window));

    QHeaderView* header = window->Table().horizontalHeader();
    EXPECT_EQ(QSize(930, 510), window->size());
    EXPECT_EQ(222, header->sectionSize(site::kModel));
    EXPECT_EQ(1, header->visualIndex(site::kMessage));
    EXPECT_TRUE(header->isSectionHidden(site::kWave));
    EXPECT_FALSE(header->isSectionHidden(site::kAddress));
    EXPECT_EQ(site::kAddress, header->sortIndicatorSection());
    EXPECT_EQ(Qt::DescendingOrder, header->sortIndicatorOrder());
}

// A named site is saved where the user says, opened from there and at the next start; a new site
// is the unnamed one, and what that held is asked about before it goes.
TEST_F(SiteTableTest, SitesAreSavedUnderANameOpenedAndStartedAnew) {
    const QString north = QString::fromStdString(dir_.File("north.site.json"));
    QString error;
    {
        auto window = Open();
        window->AddText("10.0.0.2\n10.0.0.3\n");
        ASSERT_TRUE(window->SaveSiteAs(north, error)) << error.toStdString();
        EXPECT_EQ("north - Tarnwick Site", window->windowTitle().toStdString());

        window->NewSite();
        EXPECT_TRUE(questions_.empty());
        EXPECT_EQ(0, window->Model().rowCount());
        EXPECT_EQ("Tarnwick Site", window->windowTitle().toStdString());
        window->AddText("10.0.0.9\n");
        answer_ = false;
        window->NewSite();
        ASSERT_EQ(1u, questions_.size());
        EXPECT_EQ(0u, questions_[0].find("Start a new site? The unnamed site and its 1 camera"))
            << questions_[0];
        EXPECT_EQ(1, window->Model().rowCount());

        // A file that is no site leaves the list as it was.
        const std::string report = dir_.Write("report.json", "{\"cameras\": []}");
        EXPECT_FALSE(window->OpenSite(QString::fromStdString(report), error));
        EXPECT_EQ(0u, error.toStdString().find("The site file " + report +
                                               " is not a tarnwick-site file"))
            << error.toStdString();
        EXPECT_EQ(1, window->Model().rowCount());

        ASSERT_TRUE(window->OpenSite(north, error));
        EXPECT_EQ(std::vector<std::string>({"10.0.0.2", "10.0.0.3"}), Shown(*window));
        // The unnamed site was kept as it was left.
        const site::SiteRead unnamed = site::ReadSiteFile(Unnamed());
        ASSERT_EQ(1u, unnamed.Site.Cameras.size());
        EXPECT_EQ("10.0.0.9", unnamed.Site.Cameras[0].Host);
        window->AddText("10.0.0.4\n");
    }
    auto window = Open();
    EXPECT_EQ("north - Tarnwick Site", window->windowTitle().toStdString());
    EXPECT_EQ(std::vector<std::string>({"10.0.0.2", "10.0.0.3", "10.0.0.4"}), Shown(*window));
}

// A save that cannot be written whole writes nothing: the file keeps what it held, and no
// half-written file or leftover is left beside it.
TEST_F(SiteTableTest, ASaveIsWholeOrNotAtAll) {
    const QString north = QString::fromStdString(dir_.File("north.site.json"));
    auto window = Open();
    window->AddText("10.0.0.2\n");
    QString error;
    ASSERT_TRUE(window->SaveSiteAs(north, error));
    const std::string before = Slurp(north.toStdString());
    std::string many;
    for (int i = 1; i < 200; ++i) many += "10.0.1." + std::to_string(i) + "\n";
    window->AddText(QString::fromStdString(many));

    // Files may grow no further than what the site held: the write fails midway.
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit));
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = limit;
    small.rlim_cur = before.size() + 100;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool saved = window->SaveSiteAs(north, error);
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, previous);

    EXPECT_FALSE(saved);
    EXPECT_EQ(0u, error.toStdString().find("Cannot save the site in " + north.toStdString()))
        << error.toStdString();
    EXPECT_EQ(before, Slurp(north.toStdString()));
    for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "north.site.json" || name == "site.conf") << name;
    }
}

// A site file that cannot be read whole never keeps the window from opening; the window opens
// with what could be read and says what was left out, and the file is not written over unless
// the user agrees.
TEST_F(SiteTableTest, AFileNotReadWholeIsNamedAndNotWrittenOverUnasked) {
    const struct {
        const char* name;
        std::string text;
        int rows;
        const char* said;
    } cases[] = {
        {"not JSON", "10.0.0.2\n10.0.0.3\n", 0, " is not JSON"},
        {"a newer version", R"({"format": "tarnwick-site", "version": 2, "cameras": []})", 0,
         " is of version 2"},
        {"an entry refused",
         R"({"format": "tarnwick-site", "version": 1, "cameras": [{"host": "10.0.0.2"},
             {"host": "10.0.0.300"}, {"host": "10.0.0.3", "port": 8080}]})",
         2, "; left out of it: camera 2: an IPv4 address is four numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(Sites());
        { std::ofstream(Unnamed(), std::ios::binary) << c.text; }
        questions_.clear();
        auto window = Open();
        EXPECT_EQ(c.rows, window->Model().rowCount());
        EXPECT_NE(std::string::npos, Status(*window).find(c.said)) << Status(*window);
        EXPECT_NE(std::string::npos,
                  Status(*window).find("the file is left as it is until the site is saved"))
            << Status(*window);
        window->AddText("10.0.0.7\n");
        window->Remember();
        EXPECT_EQ(c.text, Slurp(Unnamed()));
        answer_ = false;
        window->close();
        ASSERT_EQ(1u, questions_.size());
        EXPECT_NE(std::string::npos, questions_[0].find(Unnamed())) << questions_[0];
        EXPECT_NE(std::string::npos, questions_[0].find(". Replace it with the")) << questions_[0];
        window.reset();
        EXPECT_EQ(c.text, Slurp(Unnamed()));
    }
    // Agreed: the list as it is replaces the file.
    answer_ = true;
    auto window = Open();
    window->AddText("10.0.0.8\n");
    window->close();
    window.reset();
    window = Open();
    EXPECT_EQ(std::vector<std::string>({"10.0.0.2", "10.0.0.3:8080", "10.0.0.8"}), Shown(*window));
}

// The rows' menu works on the rows it was opened on; Delete asks, naming the cameras, and says
// which went; the column chooser hides any column but the address.
TEST_F(SiteTableTest, TheRowsMenuTheColumnChooserAndTheCount) {
    auto window = Open();
    window->show();
    window->AddText("10.0.0.2\n10.0.0.3\n10.0.0.4\n10.0.0.5\n10.0.0.6\n10.0.0.7\n10.0.0.8\n");
    site::CameraTable& table = static_cast<site::CameraTable&>(window->Table());
    const auto center = [&](int row) {
        return table.visualRect(window->Proxy().index(row, site::kAddress)).center();
    };
    QLabel* count = nullptr;
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (label->accessibleName() == "Shown and selected") count = label;
    }
    ASSERT_NE(nullptr, count);
    EXPECT_EQ("7 of 7 shown, 0 selected", count->text().toStdString());

    SelectShown(*window, {0, 1});
    QMenu* menu = table.RowMenuAt(center(1));
    ASSERT_NE(nullptr, menu);
    EXPECT_EQ(std::vector<int>({0, 1}), window->ChosenRows());
    EXPECT_EQ("7 of 7 shown, 2 selected", count->text().toStdString());
    std::vector<std::string> entries;
    for (QAction* a : menu->actions()) entries.push_back(a->text().remove('&').toStdString());
    EXPECT_EQ(std::vector<std::string>(
                  {"Read info", "Update...", "Factory reset...", "", "Remove...", "Copy address"}),
              entries);
    // A right click outside the selection makes that row the selection; none on no row.
    menu = table.RowMenuAt(center(4));
    EXPECT_EQ(std::vector<int>({4}), window->ChosenRows());
    EXPECT_EQ(nullptr, table.RowMenuAt(QPoint(5, table.viewport()->height() - 2)));
    menu->actions().last()->trigger();
    EXPECT_EQ("10.0.0.6\n", QApplication::clipboard()->text().toStdString());

    window->FilterBox().setText("10.0.0.");
    SelectShown(*window, {0, 1, 2, 3, 4, 5});
    EXPECT_EQ("7 of 7 shown, 6 selected", count->text().toStdString());
    answer_ = false;
    window->Action("remove")->trigger();
    ASSERT_EQ(1u, questions_.size());
    EXPECT_EQ("Remove 6 cameras: 10.0.0.2, 10.0.0.3, 10.0.0.4, 10.0.0.5, 10.0.0.6 and 1 more?",
              questions_[0]);
    EXPECT_EQ(7, window->Model().rowCount());
    answer_ = true;
    SelectShown(*window, {1, 6});
    window->Action("remove")->trigger();
    EXPECT_EQ("Removed 2 cameras: 10.0.0.3, 10.0.0.8", Status(*window));
    EXPECT_EQ(
        std::vector<std::string>({"10.0.0.2", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}),
        Shown(*window));
    window->FilterBox().setText("10.0.0.5");
    EXPECT_EQ("1 of 5 shown, 0 selected", count->text().toStdString());
    // Nothing selected, nothing removed: never every camera shown.
    questions_.clear();
    window->Action("remove")->trigger();
    EXPECT_TRUE(questions_.empty());
    EXPECT_EQ(5, window->Model().rowCount());

    QHeaderView* header = table.horizontalHeader();
    QMenu* columns = table.ColumnMenu();
    ASSERT_EQ(site::kColumnCount, columns->actions().size());
    for (int c = 0; c < site::kColumnCount; ++c) {
        QAction* a = columns->actions()[c];
        EXPECT_EQ(site::ColumnTitle(c), QString(a->text()).remove('&'));
        EXPECT_TRUE(a->isChecked());
        EXPECT_EQ(c != site::kAddress, a->isEnabled());
    }
    columns->actions()[site::kPackage]->trigger();
    EXPECT_TRUE(header->isSectionHidden(site::kPackage));
    // The same choice from the menu bar, for the keyboard.
    QMenu* view = nullptr;
    for (QMenu* m : window->menuBar()->findChildren<QMenu*>()) {
        if (m->accessibleName() == "Columns") view = m;
    }
    ASSERT_NE(nullptr, view);
    emit view->aboutToShow();
    EXPECT_FALSE(view->actions()[site::kPackage]->isChecked());
    view->actions()[site::kPackage]->trigger();
    EXPECT_FALSE(header->isSectionHidden(site::kPackage));
}

// Keys pressed as a user presses them: the filter box keeps its editing keys and leaves the
// window's commands to the window; Home and End in the table go to the first and last row with
// the address in view; Shift+F10 and a right click open the rows' menu. On an X server, in a
// child of the test: there a line edit has the desktop's key bindings (it takes Ctrl+U and Ctrl+E
// for its own), which offscreen it has not.
TEST_F(SiteTableTest, TheWindowsKeysWorkFromTheFilterBoxAndTheTable) {
    if (std::getenv("TW_SITE_TEST_ON_X") == nullptr) {
        if (access("/usr/bin/Xvfb", X_OK) != 0)
            GTEST_SKIP() << "Xvfb (package xvfb) is not installed";
        testsupport::XServer x;
        ASSERT_FALSE(x.Number().empty()) << x.Error();
        testsupport::Child::Options options;
        // No session bus: the user's desktop services are none of the test's business (and
        // libdbus leaks a buffer of a connection that Qt tries and drops).
        options.Environment = {"DISPLAY=:" + x.Number(), "QT_QPA_PLATFORM=xcb",
                               "DBUS_SESSION_BUS_ADDRESS=disabled:", "TW_SITE_TEST_ON_X=1"};
        options.Unset = {"WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME"};
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        testsupport::Child test({self, "--gtest_filter=SiteTableTest." + name}, options);
        EXPECT_EQ(0, test.Wait(60000)) << test.Output() << test.Error();
        EXPECT_NE(std::string::npos, test.Output().find("[  PASSED  ] 1 test"))
            << test.Output() << test.Error();
        return;
    }
    ASSERT_EQ("xcb", QApplication::platformName().toStdString());
    auto window = Open();
    window->resize(640, 300);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    std::string many;
    for (int i = 1; i <= 60; ++i) many += "10.0.0." + std::to_string(i) + "\n";
    window->AddText(QString::fromStdString(many) + "cam.local\n");
    QLineEdit& filter = window->FilterBox();
    filter.setFocus();
    filter.setText("10.0.0.");

    // Active again after a dialog or menu, as the desktop makes it; the focus where it was.
    const auto activate = [&](QWidget* focus) {
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        focus->setFocus();
    };
    // The dialog a key opens, closed as soon as it shows.
    const auto dialogOf = [&](QWidget* target, int key, Qt::KeyboardModifiers modifiers) {
        activate(target);
        std::string title;
        QTimer::singleShot(0, [&] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                title = dialog->windowTitle().toStdString();
                dialog->reject();
            }
        });
        QTest::keyClick(target, static_cast<Qt::Key>(key), modifiers);
        QApplication::processEvents();  // the timer gone, whether a dialog came or not
        return title;
    };
    EXPECT_EQ("Update 60 cameras", dialogOf(&filter, Qt::Key_U, Qt::ControlModifier));
    EXPECT_EQ("Plan: Update 60 cameras", dialogOf(&filter, Qt::Key_P, Qt::ControlModifier));
    EXPECT_EQ("Add cameras", dialogOf(&filter, Qt::Key_N, Qt::ControlModifier));
    EXPECT_EQ("Export report", dialogOf(&filter, Qt::Key_E, Qt::ControlModifier));
    EXPECT_EQ("10.0.0.", filter.text().toStdString());
    EXPECT_TRUE(questions_.empty());

    QTest::keyClick(&filter, Qt::Key_Home);
    QTest::keyClick(&filter, Qt::Key_Delete);
    EXPECT_EQ("0.0.0.", filter.text().toStdString());
    EXPECT_TRUE(questions_.empty());
    QTest::keyClick(&filter, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ("0.0.0.", filter.selectedText().toStdString());
    EXPECT_TRUE(window->Table().selectionModel()->selectedRows().isEmpty());
    QTest::keyClick(&filter, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ("0.0.0.", QApplication::clipboard()->text().toStdString());
    filter.clear();

    QTableView& table = window->Table();
    table.setFocus();
    table.setCurrentIndex(window->Proxy().index(3, site::kMessage));
    QTest::keyClick(&table, Qt::Key_End);
    EXPECT_EQ(window->Proxy().rowCount() - 1, table.currentIndex().row());
    EXPECT_EQ(site::kAddress, table.currentIndex().column());
    EXPECT_EQ(0, table.horizontalScrollBar()->value());
    EXPECT_EQ(std::vector<int>({60}), window->ChosenRows());  // cam.local, sorted last
    QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ("cam.local\n", QApplication::clipboard()->text().toStdString());
    QTest::keyClick(&table, Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(61u, window->ChosenRows().size());
    EXPECT_EQ(0, table.horizontalScrollBar()->value());

    const auto popupOf = [&](const std::function<void()>& press) {
        activate(&table);
        std::string name;
        QTimer::singleShot(0, [&] {
            if (QWidget* popup = QApplication::activePopupWidget()) {
                name = popup->accessibleName().toStdString();
                popup->close();
            }
        });
        press();
        QApplication::processEvents();
        return name;
    };
    EXPECT_EQ("Camera menu",
              popupOf([&] { QTest::keyClick(&table, Qt::Key_F10, Qt::ShiftModifier); }));
    EXPECT_EQ(61u, window->ChosenRows().size());
    table.clearSelection();
    const QPoint second = table.visualRect(window->Proxy().index(1, site::kAddress)).center();
    // Through the window, as the desktop delivers a click: the press makes the context menu event.
    EXPECT_EQ("Camera menu", popupOf([&] {
                  QTest::mouseClick(window->windowHandle(), Qt::RightButton, {},
                                    table.viewport()->mapTo(window.get(), second));
              }));
    EXPECT_EQ(1u, window->ChosenRows().size());
}

}  // namespace
