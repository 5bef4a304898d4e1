// Firmware upload throughput and memory: the real worker and window (offscreen) against the
// simulated camera on loopback, compared with a standard form upload of the same package by curl
// (-F) to the same camera, and the peak memory of a process that uploads a small and a large
// package.
//
//   tarnwick-bench                      the whole run (make bench)
//   tarnwick-bench --upload FILE PORT   one upload in this process; prints its outcome
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "app/ThreadUpdate.h"
#include "bench/BenchSupport.h"
#include "platform/RuntimeDir.h"
#include "platform/Settings.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

using bench::Clock;
using bench::MiB;
using bench::Seconds;

constexpr double kGoalMBps = 250.0;
constexpr int kRuns = 3;
constexpr double kMemoryGoalMB = 5.0;
constexpr const char* kSuccess = "Server result update success!";
constexpr int kChildTimeoutMs = 600000;  // one upload in a child, however slow the machine

double MBps(uint64_t bytes, double seconds) {
    return bytes / 1e6 / seconds;
}

// Peak resident memory of this process, in KiB (VmHWM).
long PeakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool WriteSparse(const std::string& path, uint64_t size) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

struct UploadResult {
    std::string message;
    double seconds = 0;
};

// One update through the window, from the press of Update to the job's final message.
UploadResult UploadThroughWindow(const std::string& file, uint16_t port) {
    Form1 = new TForm1(nullptr);
    std::string last;
    Form1->Updater->OnStatusShown = [&](const char* text) { last = text; };
    // Let both loops begin before anything is asked of them.
    while (Form1->Updater->State.load() == wsStopped) std::this_thread::yield();
    Form1->ComboBox_IP->SetText("127.0.0.1:" + std::to_string(port));
    Form1->Edit_File->SetText(file);
    const auto start = Clock::now();
    Form1->Button_Update->Click();
    // The message loop, as the program runs it, left once the job is over.
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (Form1->Updater->Idle.load()) loop.quit();
    });
    check.start(5);
    loop.exec();
    UploadResult result{last, Seconds(start)};
    TCloseAction action = caFree;
    Form1->FormClose(Form1, action);
    TThread::CloseSynchronize();
    if (TThread::WaitForAllFinished(3000)) {
        delete Form1->Finder;
        delete Form1->Updater;
        delete Form1;
        Form1 = nullptr;
    }
    TThread::OpenSynchronize();
    return result;
}

int ChildUpload(int argc, char** argv) {
    if (argc != 4) return 2;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::NameRuntimeDirectory();  // as the windows do: no Qt warning without a session
    QApplication app(argc, argv);
    platform::LoadSettings();
    const UploadResult r = UploadThroughWindow(argv[2], static_cast<uint16_t>(std::atoi(argv[3])));
    std::printf("%s\n%.3f\n%ld\n", r.message.c_str(), r.seconds, PeakResidentKiB());
    return r.message == kSuccess ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--upload") == 0) return ChildUpload(argc, argv);

    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    platform::NameRuntimeDirectory();  // as the windows do: no Qt warning without a session
    QApplication app(argc, argv);
    const testsupport::TempDir temp("tarnwick-bench");
    if (!temp.Valid()) return 2;
    const std::string dir = temp.Path().string();

    std::string user, password;
    bench::MakeAccount(user, password);
    platform::LoadSettings();
    simcam::Config config;
    config.DiscoveryEnabled = false;
    config.HttpPort = 0;
    config.MakerUser = user;
    config.MakerPassword = password;
    config.UploadCloseAfterAnswer = true;
    config.FinishScript = {"0"};
    config.UploadHash = false;  // the camera's hashing would share the two cores with the senders
    simcam::SimCamera camera(config);
    if (!camera.Start()) return 2;
    const uint16_t port = camera.HttpPort();

    const uint64_t size = 256 * MiB;
    const std::string package = dir + "/package.pck";
    if (!bench::WritePackage(package, size)) return 2;
    bool ok = true;

    // The tool, in this process, and curl -F, as a child, alternately; each kRuns times. The
    // medians are compared (the machine may be shared). curl streams the file in its own
    // framing; a body framed beforehand and sent with -T measured the same within noise.
    const std::string curlConfig = dir + "/curl.conf";
    {
        const int fd = open(curlConfig.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        const std::string line = "user = \"" + user + ":" + password + "\"\n";
        const bool written =
            fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0) close(fd);
        if (!written) return 2;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/cgi/maker/firmwareupgrade.cgi?type=overwrite";
    const char* names[2] = {"tool", "curl -F"};
    std::vector<double> rates[2];
    for (int run = 0; run < kRuns; ++run) {
        for (int way = 0; way < 2; ++way) {
            const int before = camera.GetStats().UploadsChecked;
            double seconds = 0;
            bool valid = false;
            if (way == 0) {
                const UploadResult tool = UploadThroughWindow(package, port);
                seconds = tool.seconds;
                valid = tool.message == kSuccess;
            } else {
                const std::vector<std::string> cmd = {
                    "curl", "-s",        "--noproxy", "*",
                    "-o",   "/dev/null", "-w",        "%{http_code}",
                    "-K",   curlConfig,  "-F",        "firmware.bin=@" + package,
                    url};
                const auto start = Clock::now();
                testsupport::Child curl(cmd);
                const int rc = curl.Wait(kChildTimeoutMs);
                seconds = Seconds(start);
                std::fputs(curl.Error().c_str(), stderr);
                valid = rc == 0 && curl.Output() == "200";
            }
            camera.WaitFor([&](const simcam::Stats& st) { return st.UploadsChecked > before; },
                           5000);
            const simcam::Stats stats = camera.GetStats();
            valid = valid && stats.UploadsChecked > before && stats.UploadValid &&
                    stats.UploadSize == size;
            rates[way].push_back(MBps(size, seconds));
            std::printf("%-8s 256 MiB in %.3f s, %6.1f MB/s%s\n", names[way], seconds,
                        rates[way].back(), valid ? "" : "  NOT ACCEPTED");
            ok = ok && valid;
        }
    }
    std::filesystem::remove(curlConfig);
    double median[2];
    for (int way = 0; way < 2; ++way) {
        std::sort(rates[way].begin(), rates[way].end());
        median[way] = rates[way][rates[way].size() / 2];
        std::printf("median %-8s %6.1f MB/s\n", names[way], median[way]);
    }
    const double toolMBps = median[0];
    std::printf("ratio tool / curl -F: %.2f\n", toolMBps / median[1]);

    // Peak memory of a process that runs one upload, for a small and a large package, as the
    // process reports it (VmHWM). Its ru_maxrss would not do: a child started without a fork
    // (posix_spawn) counts this process's resident memory, libraries included, until it executes.
    long peakKiB[2] = {0, 0};
    const uint64_t sizes[2] = {1 * MiB, 1024 * MiB};
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) return 2;
    self[selfLength] = '\0';
    for (int i = 0; i < 2; ++i) {
        const std::string file = dir + "/memory.pck";
        if (!WriteSparse(file, sizes[i])) return 2;
        testsupport::Child upload({self, "--upload", file, std::to_string(port)});
        const int rc = upload.Wait(kChildTimeoutMs);
        std::fputs(upload.Error().c_str(), stderr);
        const std::string& out = upload.Output();
        std::filesystem::remove(file);
        // Output: message, seconds, VmHWM in KiB.
        std::vector<std::string> lines;
        for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(out.substr(at, nl - at));
        }
        const bool valid = rc == 0 && lines.size() == 3 && std::atol(lines[2].c_str()) > 0;
        peakKiB[i] = valid ? std::atol(lines[2].c_str()) : 0;
        std::printf("peak memory, %4llu MiB package: %.1f MB (%s)\n",
                    static_cast<unsigned long long>(sizes[i] / MiB), peakKiB[i] / 1024.0,
                    valid ? ("upload " + lines[1] + " s").c_str() : "upload failed");
        ok = ok && valid;
    }
    const double growthMB = (peakKiB[1] - peakKiB[0]) / 1024.0;
    std::printf("peak memory growth 1 MiB -> 1 GiB: %.2f MB\n", growthMB);

    const bool fast = toolMBps >= kGoalMBps;
    const bool lean = growthMB <= kMemoryGoalMB;
    std::printf("goals: throughput >= %.0f MB/s %s; memory growth <= %.0f MB %s\n", kGoalMBps,
                fast ? "met" : "MISSED", kMemoryGoalMB, lean ? "met" : "MISSED");
    camera.Stop();
    return ok && fast && lean ? 0 : 1;
}
