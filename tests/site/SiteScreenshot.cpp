// The picture of tarnwick-site in the README (make screenshot): 20 simulated cameras on loopback
// found, read and updated; the window grabbed a few seconds into the update, the first failed
// camera the current row (its whole message in the pane under the table). With FILTER, that text is
// typed into the filter box before the grab.
// Usage: site_screenshot OUT.png [SECONDS [FILTER]]
#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPixmap>
#include <QTableView>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/Settings.h"
#include "site/SiteWindow.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

bool RunUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: site_screenshot OUT.png [SECONDS [FILTER]]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 4.0;
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    QApplication app(argc, argv);

    const std::string password = "demo-admin";
    std::vector<simcam::Config> configs(20);
    for (size_t i = 0; i < configs.size(); ++i) {
        simcam::Config& c = configs[i];
        c.HttpPort = 0;
        c.DiscoveryPort = 0;
        c.AdminPassword = password;
        c.MakerUser = "maker";
        c.MakerPassword = password;
        c.UploadCloseAfterAnswer = true;
        c.UploadRate = (i % 5 + 1) * 500 * 1000;
        c.UploadHash = false;
        c.FinishScript = {"1", "1", "0"};
        c.Restart = simcam::RestartMode::NewVersion;
        c.RestartMs = 2000;
        c.NewVersion = "1.0.7";
        const char* product = i % 4 == 3 ? "SC-200" : "SC-100";
        const char* build = i % 7 == 2 ? "1.0.7" : "1.0.6";
        c.Groups = {{"General", {{"Brand", "SimCam"}, {"ProdNbr", product}, {"ProdBuild", build}}}};
    }
    configs[1].Upload = simcam::UploadMode::Unauthorized;
    configs[4].FinishScript = {"1", "3"};
    simcam::Fleet fleet(configs);
    if (!fleet.Start()) return 1;
    const std::string aim = "127.0.0.1:" + std::to_string(fleet.Camera(0).DiscoveryPort());
    setenv("TARNWICK_DISCOVERY_TARGET", aim.c_str(), 1);
    platform::SetCurrentSettings({password, "maker", password});

    testsupport::TempDir dir("tarnwick-site-shot");
    int status = 0;
    {
        site::SiteWindow window(std::make_unique<QSettings>(
            QString::fromStdString(dir.File("site.conf")), QSettings::IniFormat));
        window.resize(1180, 620);
        window.show();
        window.Find();
        RunUntil([&] { return !window.Busy(); }, 20000);
        window.ReadInfo();
        RunUntil([&] { return !window.Busy(); }, 20000);
        std::string package(6 * 1024 * 1024, '\0');
        for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 131 % 251);
        site::UpdateChoices choices;
        choices.Package = QString::fromStdString(dir.Write("firmware-1.0.7.pck", package));
        choices.Verify = true;
        choices.ExpectVersion = "1.0.7";
        choices.SkipCurrent = true;
        // The picture's package is meant for both of its products.
        choices.AnyProduct = true;
        choices.Jobs = 10;
        window.Update(choices);
        RunUntil([] { return false; }, static_cast<int>(seconds * 1000));
        site::CameraModel& model = window.Model();
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.index(row, site::kOutcome).data().toString() != "failure") continue;
            const QModelIndex shown =
                window.Proxy().mapFromSource(model.index(row, site::kAddress));
            // Current but not selected: its row keeps the outcome's colours.
            window.Table().selectionModel()->setCurrentIndex(shown, QItemSelectionModel::NoUpdate);
            break;
        }
        if (argc > 3) window.FilterBox().setText(QString::fromLocal8Bit(argv[3]));
        RunUntil([] { return false; }, 200);
        if (!window.grab().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
            std::fprintf(stderr, "site_screenshot: cannot write %s\n", argv[1]);
            status = 1;
        }
        window.Stop();
        RunUntil([&] { return !window.Busy(); }, 5000);
    }
    fleet.Stop();
    return status;
}
