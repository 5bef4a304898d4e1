// Pictures of the site window's table for a review, on an X server (xvfb-run): the rows' menu open
// on a selection, and the site as the next start shows it. Nothing is asked of any camera.
// Usage: site_table_screenshots FOLDER (writes rows-menu.png and restored-site.png there)
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTableView>
#include <cstdio>
#include <memory>
#include <string>

#include "site/CameraModel.h"
#include "site/SiteWindow.h"
#include "support/TempDir.h"

namespace {

// Turns the event loop until ms have passed. No condition ends it early, so a window or menu has
// its whole time to be shown and painted before a grab.
void RunFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::unique_ptr<site::SiteWindow> Open(const testsupport::TempDir& dir) {
    auto window = std::make_unique<site::SiteWindow>(std::make_unique<QSettings>(
        QString::fromStdString(dir.File("site.conf")), QSettings::IniFormat));
    // The answers come from code, so no question box can hold up the run: yes to every
    // confirmation, no password.
    site::SiteWindow::Asking asking;
    asking.Confirm = [](const QString&) { return true; };
    asking.Password = [](const QString&) { return std::optional<std::string>(); };
    window->SetAsking(asking);
    return window;
}

// The whole screen: a menu is a window of its own.
bool Shoot(const QString& path) {
    // Window id 0 stands for the whole screen; save gives false when the file cannot be written.
    return QGuiApplication::primaryScreen()->grabWindow(0).save(path, "PNG");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: site_table_screenshots FOLDER\n");
        return 2;
    }
    QApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    testsupport::TempDir dir("tarnwick-site-shots");
    int status = 0;
    {
        auto window = Open(dir);
        window->move(0, 0);
        window->resize(1100, 560);
        std::string text;
        for (int i = 1; i <= 14; ++i) text += "10.0.4." + std::to_string(i * 7) + "\n";
        text += "https://cam-gate.local:8443\nyard-cam.local\n";
        window->AddText(QString::fromStdString(text));
        // Both are in the list already (i = 1 and 2), so no row is added; the rows learn their
        // interface.
        window->Model().Add({{"10.0.4.7", 80, "eth0"}, {"10.0.4.14", 80, "eth0"}});
        window->show();
        RunFor(500);
        QTableView& table = window->Table();
        // Select without Clear adds to the selection, so the three rows end up selected together.
        for (int row = 2; row <= 4; ++row) {
            table.selectionModel()->select(window->Proxy().index(row, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        auto& cameras = static_cast<site::CameraTable&>(table);
        // Row 3 lies inside the selection; on a row outside it, the menu would make that row the
        // selection instead.
        const QRect cell = table.visualRect(window->Proxy().index(3, site::kAddress));
        if (QMenu* menu = cameras.RowMenuAt(cell.center())) {
            // popup() returns at once, where exec() would block until the menu closed and leave
            // nothing to grab.
            menu->popup(table.viewport()->mapToGlobal(cell.center()));
            RunFor(500);
            if (!Shoot(folder + "/rows-menu.png")) status = 1;
            menu->close();
        }
        // From here on the window is given the state that the second one has to restore.
        QHeaderView* header = table.horizontalHeader();
        header->setSectionHidden(site::kPackage, true);
        header->setSectionHidden(site::kWave, true);
        header->resizeSection(site::kAddress, 220);
        table.sortByColumn(site::kAddress, Qt::DescendingOrder);
        // Leaves 14 of the 16 rows shown: the two .local cameras do not match.
        window->FilterBox().setText("10.0.4.");
        window->resize(980, 520);
        window->close();
    }
    {
        // Opened on the same site.conf, after the block above has closed and destroyed the first
        // window.
        auto window = Open(dir);
        window->move(0, 0);
        window->show();
        RunFor(800);
        if (!Shoot(folder + "/restored-site.png")) status = 1;
    }
    if (status != 0)
        std::fprintf(stderr, "site_table_screenshots: cannot write into %s\n", argv[1]);
    return status;
}
