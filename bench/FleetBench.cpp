// Many cameras at once: tarnwick-cli updates a fleet of simulated cameras, each reading uploads
// no faster than a camera's 100 Mbit port would, one camera at a time and all at once. With enough
// parallel jobs the fleet takes about as long as one camera alone; the memory of the command
// line stays small however many uploads run.
//
// The cameras run in a tarnwick-cam child process, so that their paced reads do not count
// against the command line, and the command line runs as a child whose wall time and resource
// use (wait4) are measured.
//
//   tarnwick-fleet-bench [--runs N]   N rounds (default 3); medians are reported
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/Child.h"
#include "support/TempDir.h"

namespace {

using bench::CameraFleet;
using bench::Clock;
using bench::CpuSeconds;
using bench::Median;
using bench::MiB;
using bench::PrintErrors;
using bench::Seconds;

constexpr int kCameras = 16;
constexpr const char* kRate = "12MB/s";
constexpr double kRateBytesPerSecond = 12e6;
constexpr uint64_t kPackageSize = 32 * MiB;
constexpr double kTimeGoal = 1.2;       // jobs 16 within this many times one camera alone
constexpr double kMemoryGoalMB = 64.0;  // peak resident memory of the command line, jobs 16
constexpr int kDefaultRuns = 3;
constexpr int kStartTimeoutMs = 10000;
constexpr int kUpdateTimeoutMs = 600000;  // one tarnwick-cli run, however slow the machine

// CPU time a running process has used so far, from /proc; -1 when unreadable.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // Fields after the command name, which is in parentheses and may hold spaces.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // State is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Update {
    bool Valid = false;
    std::string Problem;       // why not, for the output
    double Seconds = 0;        // wall time of the whole tarnwick-cli process
    long PeakKiB = 0;          // its ru_maxrss
    double Cpu = 0;            // its user and system time
    double CameraCpu = 0;      // the camera fleet's CPU time meanwhile
    double SlowestCamera = 0;  // the longest per-camera "seconds" of the report
    std::string Errors;        // its standard error: progress lines and errors
};

// Reads the JSON report: every camera given listed once, with outcome "success" and the whole
// package sent. Returns what is wrong (empty when nothing is); the longest per-camera time into
// slowest.
std::string Judge(const std::string& out, const std::vector<uint16_t>& ports, double& slowest) {
    const nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    if (!report.is_array() || report.size() != ports.size()) {
        return "the report is not a list of " + std::to_string(ports.size()) + " cameras";
    }
    std::string problem;
    std::vector<uint16_t> seen;
    try {
        for (const nlohmann::json& camera : report) {
            slowest = std::max(slowest, camera.value("seconds", 0.0));
            seen.push_back(camera.value("port", uint16_t{0}));
            const bool success = camera.value("outcome", "") == "success";
            const bool whole = camera.value("bytes", uint64_t{0}) == kPackageSize;
            if ((!success || !whole) && problem.empty()) {
                problem = "port " + std::to_string(seen.back()) + " " +
                          camera.value("outcome", "?") + " after " +
                          std::to_string(camera.value("bytes", uint64_t{0})) +
                          " bytes: " + camera.value("message", "?");
            }
        }
    } catch (const nlohmann::json::exception& e) {
        return std::string("the report does not read: ") + e.what();
    }
    std::vector<uint16_t> expected = ports;
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    if (problem.empty() && seen != expected) return "the report names other cameras";
    return problem;
}

// One `tarnwick-cli update` run over the given cameras; valid when it exits 0 and its report
// passes Judge.
Update RunUpdate(const std::string& package, int jobs, const std::vector<uint16_t>& ports,
                 pid_t cameras) {
    std::vector<std::string> argv = {TW_CLI_PROGRAM, "update", "--package",
                                     package,        "--jobs", std::to_string(jobs),
                                     "--format",     "json"};
    for (const uint16_t port : ports) argv.push_back("127.0.0.1:" + std::to_string(port));

    Update result;
    const double camerasBefore = ProcessCpuSeconds(cameras);
    bench::ResetPeakResident();
    const auto start = Clock::now();
    testsupport::Child cli(argv);
    const int rc = cli.Started() ? cli.Wait(kUpdateTimeoutMs) : -1;
    result.Seconds = Seconds(start);
    result.CameraCpu = ProcessCpuSeconds(cameras) - camerasBefore;
    result.PeakKiB = cli.Usage().ru_maxrss;
    result.Cpu = CpuSeconds(cli.Usage());
    result.Errors = cli.Error();
    result.Problem = Judge(cli.Output(), ports, result.SlowestCamera);
    if (!cli.Started()) {
        result.Problem = "it did not start";
    } else if (rc < 0) {
        result.Problem = "it did not end within " + std::to_string(kUpdateTimeoutMs / 1000) + " s";
    } else if (rc != 0) {
        result.Problem = "exit status " + std::to_string(rc) +
                         (result.Problem.empty() ? "" : ", " + result.Problem);
    }
    result.Valid = result.Problem.empty();
    return result;
}

void PrintRun(const char* name, size_t cameras, const Update& u, bool memory) {
    std::printf(
        "%-8s %2zu camera%s in %6.3f s, slowest camera %6.3f s, CPU %.2f s (cameras %.2f s)", name,
        cameras, cameras == 1 ? " " : "s", u.Seconds, u.SlowestCamera, u.Cpu, u.CameraCpu);
    if (memory) std::printf(", peak memory %.1f MB", u.PeakKiB / 1024.0);
    std::printf("%s%s\n", u.Valid ? "" : "  NOT ALL UPDATED: ", u.Problem.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            runs = 0;
            break;
        }
    }
    if (runs < 1) {
        std::fprintf(stderr, "usage: tarnwick-fleet-bench [--runs N]\n");
        return 2;
    }

    const testsupport::TempDir temp("tarnwick-bench");
    if (!temp.Valid()) return 2;
    const std::string dir = temp.Path().string();
    const std::string package = dir + "/package.pck";
    if (!bench::WritePackage(package, kPackageSize)) return 2;

    // The command line and the cameras take the maker account from the environment; no settings
    // file, no proxy, and no camera-specific account overrides.
    std::string user, password;
    bench::MakeAccount(user, password);
    const std::string config = dir + "/config";
    if (mkdir(config.c_str(), 0700) != 0) return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("TARNWICK_DEFAULT_PASSWORD", "", 1);
    for (const char* name : {"http_proxy", "HTTP_PROXY", "TARNWICK_CAM_MAKER_USER",
                             "TARNWICK_CAM_MAKER_PASSWORD", "TARNWICK_CAM_ADMIN_PASSWORD"}) {
        unsetenv(name);
    }

    // Each camera answers its upload once the body is read at the camera's pace, closes the
    // connection, and reports the installation done at the first poll; no restart, no hashing.
    CameraFleet fleet;
    if (!fleet.Start(
            {TW_CAM_PROGRAM, "--bind", "127.0.0.1", "--http-port", "0", "--count",
             std::to_string(kCameras), "--no-discovery", "--quiet", "--rate", kRate, "--restart",
             "off", "--no-upload-hash", "--upload-close", "--finish-script", "0"},
            kCameras, kStartTimeoutMs)) {
        std::fprintf(stderr, "tarnwick-fleet-bench: the camera fleet did not start\n");
        fleet.Stop();
        PrintErrors(fleet.Errors());
        return 2;
    }
    const std::vector<uint16_t>& ports = fleet.Ports();
    const std::vector<uint16_t> one = {ports.front()};

    // A child's ru_maxrss starts from what this process has resident when it starts the child:
    // shown, so that the command line's figures can be told apart from it.
    std::printf(
        "fleet    %d cameras reading at most %s each, %llu MiB package: %.3f s per "
        "camera at that rate; this process %.1f MB resident\n",
        kCameras, kRate, static_cast<unsigned long long>(kPackageSize / MiB),
        kPackageSize / kRateBytesPerSecond, bench::ResidentKiB() / 1024.0);
    std::fflush(stdout);

    std::vector<double> single, serial, parallel, peakMB;
    // Runs one update; on failure shows what the two programs said and stops the fleet.
    auto update = [&](const char* name, int jobs, const std::vector<uint16_t>& cameras,
                      bool memory) {
        const Update u = RunUpdate(package, jobs, cameras, fleet.Pid());
        PrintRun(name, cameras.size(), u, memory);
        if (!u.Valid) {
            fleet.Stop();
            // Progress lines and errors; neither program prints a password.
            PrintErrors(u.Errors);
            PrintErrors(fleet.Errors());
        }
        return u;
    };
    for (int run = 0; run < runs; ++run) {
        const Update alone = update("single", 1, one, true);
        if (!alone.Valid) return 1;
        const Update jobs1 = update("jobs 1", 1, ports, false);
        if (!jobs1.Valid) return 1;
        const Update jobs16 = update("jobs 16", kCameras, ports, true);
        if (!jobs16.Valid) return 1;
        single.push_back(alone.Seconds);
        serial.push_back(jobs1.Seconds);
        parallel.push_back(jobs16.Seconds);
        peakMB.push_back(jobs16.PeakKiB / 1024.0);
    }
    double cameraCpu = 0;
    fleet.Stop(&cameraCpu);

    const double medianSingle = Median(single);
    const double medianSerial = Median(serial);
    const double medianParallel = Median(parallel);
    const double highestPeak = *std::max_element(peakMB.begin(), peakMB.end());
    const double share = medianParallel / medianSingle;
    std::printf("median single   %7.3f s\n", medianSingle);
    std::printf("median jobs 1   %7.3f s\n", medianSerial);
    std::printf("median jobs 16  %7.3f s (%.2f x single camera)\n", medianParallel, share);
    std::printf("ratio jobs 1 / jobs 16: %.2f\n", medianSerial / medianParallel);
    std::printf("peak memory jobs 16: median %.1f MB, highest %.1f MB\n", Median(peakMB),
                highestPeak);
    std::printf("camera fleet CPU over all runs: %.2f s\n", cameraCpu);

    const bool fast = share <= kTimeGoal;
    const bool lean = highestPeak < kMemoryGoalMB;
    std::printf("goals: jobs 16 within %.1f x single camera %s; peak memory < %.0f MB %s\n",
                kTimeGoal, fast ? "met" : "MISSED", kMemoryGoalMB, lean ? "met" : "MISSED");
    return fast && lean ? 0 : 1;
}
