// tarnwick-site-bench: the site window with a thousand cameras (make bench). A simulated fleet of
// 1000 cameras in this process, one discovery responder for all; the window finds them all, then
// reads every camera's info, then updates them all (50 at once, the table sorted by stage) while a
// timer on the UI thread records the longest gap between its ticks. Goals: all 1000 listed, read
// and updated, no gap over 100 ms.
#include <QApplication>
#include <QElapsedTimer>
#include <QTableView>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/RuntimeDir.h"
#include "platform/Settings.h"
#include "site/CameraModel.h"
#include "site/SiteWindow.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

constexpr int kCameras = 1000;
constexpr qint64 kGoalGapMs = 100;

// The UI thread's CPU time, in milliseconds.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The longest wait between two ticks of a 5 ms timer on the UI thread while it runs, and the CPU
// time the UI thread spent in that wait: the rest of the wait is the machine's (other processes
// on its cores), not the window's work.
class GapMeter {
  public:
    GapMeter() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double cpu = ThreadCpuMs();
            if (clock_.isValid()) {
                const qint64 gap = clock_.restart();
                if (gap > longest_) {
                    longest_ = gap;
                    longestCpu_ = cpu - cpu_;
                }
            } else {
                clock_.start();
            }
            cpu_ = cpu;
        });
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.start(5);
    }
    qint64 Longest() const { return longest_; }
    double LongestCpu() const { return longestCpu_; }
    void Reset() {
        longest_ = 0;
        longestCpu_ = 0;
        clock_.invalidate();
    }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 longest_ = 0;
    double longestCpu_ = 0;
    double cpu_ = 0;
};

std::string Gap(const GapMeter& meter) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "longest UI gap %lld ms (goal %lld), %.0f ms of it on the UI thread's CPU",
                  static_cast<long long>(meter.Longest()), static_cast<long long>(kGoalGapMs),
                  meter.LongestCpu());
    return text;
}

// Runs the event loop until done() or ms pass.
bool RunUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    platform::NameRuntimeDirectory();  // as the windows do: no Qt warning without a session
    QApplication app(argc, argv);

    const std::string password = "bench-admin";
    std::vector<simcam::Config> configs(kCameras);
    for (simcam::Config& c : configs) {
        c.HttpPort = 0;
        c.DiscoveryPort = 0;
        c.AdminPassword = password;
        c.MakerUser = "maker";
        c.MakerPassword = password;
        c.FinishScript = {"0"};
        c.UploadCloseAfterAnswer = true;
        c.UploadRate = 256 * 1024;
        c.UploadHash = false;
    }
    const auto startFleet = bench::Clock::now();
    simcam::Fleet fleet(configs);
    if (!fleet.Start()) {
        std::fprintf(stderr, "tarnwick-site-bench: the simulated fleet did not start\n");
        return 1;
    }
    std::printf("site: %d simulated cameras started in %.1f s\n", kCameras,
                bench::Seconds(startFleet));
    const std::string aim = "127.0.0.1:" + std::to_string(fleet.Camera(0).DiscoveryPort());
    setenv("TARNWICK_DISCOVERY_TARGET", aim.c_str(), 1);
    platform::SetCurrentSettings({password, "maker", password});

    testsupport::TempDir dir("tarnwick-site-bench");
    const QString settings = QString::fromStdString(dir.File("site.conf"));
    bool met = true;
    {
        site::SiteWindow window(std::make_unique<QSettings>(settings, QSettings::IniFormat));
        window.resize(1200, 800);
        window.show();
        GapMeter meter;

        auto start = bench::Clock::now();
        window.Find();
        RunUntil([&] { return !window.Busy(); }, 30000);
        const int listed = window.Model().rowCount();
        std::printf("site: Find listed %d of %d cameras in %.1f s; %s\n", listed, kCameras,
                    bench::Seconds(start), Gap(meter).c_str());
        met = met && listed == kCameras && meter.Longest() <= kGoalGapMs;

        meter.Reset();
        start = bench::Clock::now();
        window.ReadInfo();
        RunUntil([&] { return !window.Busy(); }, 120000);
        int done = 0;
        for (int row = 0; row < window.Model().rowCount(); ++row) {
            const QString outcome =
                window.Model().data(window.Model().index(row, site::kOutcome)).toString();
            done += outcome == "success" ? 1 : 0;
        }
        std::printf("site: Read info on %d rows: %d succeeded in %.1f s (%s); %s\n", listed, done,
                    bench::Seconds(start), window.StatusText().toUtf8().constData(),
                    Gap(meter).c_str());
        met = met && done == kCameras && meter.Longest() <= kGoalGapMs;

        // Every row through connecting, uploading (its bar moving) and installing, 50 at once,
        // the table sorted by stage so that rows move as they change.
        window.Table().sortByColumn(site::kStage, Qt::AscendingOrder);
        const std::string package = dir.File("package.pck");
        bench::WritePackage(package, 128 * 1024);
        site::UpdateChoices choices;
        choices.Package = QString::fromStdString(package);
        choices.Verify = false;
        choices.Jobs = 50;
        meter.Reset();
        start = bench::Clock::now();
        window.Update(choices);
        RunUntil([&] { return !window.Busy(); }, 300000);
        int updated = 0;
        for (int row = 0; row < window.Model().rowCount(); ++row) {
            const QString outcome =
                window.Model().data(window.Model().index(row, site::kOutcome)).toString();
            updated += outcome == "success" ? 1 : 0;
        }
        std::printf("site: Update of %d rows, 50 at once: %d updated in %.1f s (%s); %s\n", listed,
                    updated, bench::Seconds(start), window.StatusText().toUtf8().constData(),
                    Gap(meter).c_str());
        met = met && updated == kCameras && meter.Longest() <= kGoalGapMs;
    }
    fleet.Stop();
    std::printf("site: %s\n", met ? "goals met" : "GOAL MISSED");
    return met ? 0 : 1;
}
