// What https costs a fleet: tarnwick-cli info and update --verify (1 MiB package) against many
// simulated cameras on loopback, plain and over TLS (first contacts trusted into a known_cameras
// file of this run), 64 jobs. The cameras run in one tarnwick-cam child process per way, so that
// their TLS work does not count against the command line, whose wall time and CPU time (wait4)
// are measured.
//
//   tarnwick-https-bench [--cameras N]   N cameras (default 1000, at most 1000)
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
#include "support/TestCert.h"

namespace {

using bench::CameraFleet;
using bench::Clock;
using bench::CpuSeconds;
using bench::MiB;
using bench::PrintErrors;
using bench::Seconds;

constexpr int kDefaultCameras = 1000;
// Passed to both commands in both ways, so the plain and https figures come from the same
// concurrency and their ratios can be compared.
constexpr int kJobs = 64;
constexpr uint64_t kPackageSize = 1 * MiB;
// The goals are ratios, not times: if plain info takes 3 s, https info may take up to 6 s. This
// leaves the verdict less dependent on the machine's speed.
constexpr double kInfoWallGoal = 2.0;    // info: https within this many times plain wall time
constexpr double kUpdateWallGoal = 1.3;  // update: the same
constexpr double kUpdateCpuGoal = 2.5;   // update: https CPU within this many times plain CPU
constexpr int kStartTimeoutMs = 120000;  // a fleet of 1000 on a busy machine
constexpr int kRunTimeoutMs = 1800000;   // one tarnwick-cli run, however slow the machine

// Valid holds exactly when Problem is empty once RunCli has filled it. Wall and Cpu are set for
// failed runs too, so a figure counts only together with Valid.
struct Run {
    bool Valid = false;
    std::string Problem;
    double Wall = 0;
    double Cpu = 0;
};

// Every camera listed once with the wanted outcome; what is wrong otherwise.
std::string Judge(const std::string& out, size_t cameras, bool update) {
    // With exceptions off, broken or empty output parses to a discarded value, which is not an
    // array and so fails the next test instead of throwing.
    const nlohmann::json report = nlohmann::json::parse(out, nullptr, false);
    if (!report.is_array() || report.size() != cameras) {
        return "the report is not a list of " + std::to_string(cameras) + " cameras";
    }
    // value() throws when an entry is not an object or the key holds another type, for example a
    // number as version. The catch turns that into an ordinary problem text.
    try {
        for (const nlohmann::json& camera : report) {
            // A missing key reads as "" and fails either test. An update needs the outcome
            // "success", while info passes with any version that is not empty.
            const bool good = update ? camera.value("outcome", "") == "success"
                                     : camera.value("version", "") != "";
            if (!good) return "a camera failed: " + camera.dump();
        }
    } catch (const nlohmann::json::exception& e) {
        return std::string("the report does not read: ") + e.what();
    }
    return {};
}

// Runs the command line once and measures it. The clock starts before the child is created, so
// process start counts as wall time, and the CPU time is read only after the wait.
Run RunCli(std::vector<std::string> argv, size_t cameras, bool update) {
    Run r;
    const auto start = Clock::now();
    testsupport::Child cli(argv);
    const int rc = cli.Started() ? cli.Wait(kRunTimeoutMs) : -1;
    r.Wall = Seconds(start);
    r.Cpu = CpuSeconds(cli.Usage());
    // Judged before the exit status is looked at, so that a failing run can give both reasons, as
    // in "exit status 1, a camera failed: {...}".
    r.Problem = Judge(cli.Output(), cameras, update);
    // This test must come first: rc is also -1 when the child never started, and the next branch
    // would report that as a timeout.
    if (!cli.Started()) {
        r.Problem = "it did not start";
    } else if (rc < 0) {
        r.Problem = "it did not end in time";
    } else if (rc != 0) {
        r.Problem =
            "exit status " + std::to_string(rc) + (r.Problem.empty() ? "" : ", ") + r.Problem;
    }
    r.Valid = r.Problem.empty();
    if (!r.Valid) PrintErrors(cli.Error(), 20);
    return r;
}

bool WriteHosts(const std::string& path, const std::string& scheme,
                const std::vector<uint16_t>& ports) {
    std::ofstream out(path);
    for (const uint16_t port : ports) out << scheme << "://127.0.0.1:" << port << "\n";
    // Flushing pushes the buffered lines out before the state is read, so a full disk shows up
    // here. A file that could not be opened also ends as false.
    return static_cast<bool>(out.flush());
}

}  // namespace

// Returns 0 when the three goals are met, 1 when one is missed or a run failed, and 2 for bad
// usage or a setup that did not work.
int main(int argc, char** argv) {
    int cameras = kDefaultCameras;
    if (argc == 3 && std::strcmp(argv[1], "--cameras") == 0) {
        cameras = std::atoi(argv[2]);
    } else if (argc != 1) {
        // Zero lies outside the accepted range, so any other form of arguments ends in the usage
        // message below, as does text that atoi reads as 0.
        cameras = 0;
    }
    if (cameras < 1 || cameras > 1000) {
        std::fprintf(stderr, "usage: tarnwick-https-bench [--cameras N]   (N from 1 to 1000)\n");
        return 2;
    }

    const testsupport::TempDir temp("tarnwick-bench");
    if (!temp.Valid()) return 2;
    const std::string dir = temp.Path().string();
    const std::string package = dir + "/package.pck";
    if (!bench::WritePackage(package, kPackageSize)) return 2;
    // The certificate names the IP address because the hosts file lists cameras by address. The
    // single fleet process gets this one pair for all its cameras.
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir, "camera", "camera", {"IP:127.0.0.1"});
    if (cert.CertFile.empty()) return 2;

    std::string user, password;
    bench::MakeAccount(user, password);
    const std::string config = dir + "/config";
    if (mkdir(config.c_str(), 0700) != 0) return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("TARNWICK_DEFAULT_PASSWORD", "", 1);
    // Variables left by the calling shell go before any child starts, so that both ways run under
    // the same conditions.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "TARNWICK_CAM_MAKER_USER",
          "TARNWICK_CAM_MAKER_PASSWORD", "TARNWICK_CAM_ADMIN_PASSWORD"}) {
        unsetenv(name);
    }

    // Each camera answers its upload, reports the installation done at the first poll and
    // comes back with a new version half a second later.
    const std::vector<std::string> camArgs = {TW_CAM_PROGRAM,
                                              "--bind",
                                              "127.0.0.1",
                                              "--http-port",
                                              "0",
                                              "--count",
                                              std::to_string(cameras),
                                              "--no-discovery",
                                              "--quiet",
                                              "--no-upload-hash",
                                              "--finish-script",
                                              "0",
                                              "--restart-ms",
                                              "500"};

    std::printf("%d cameras on loopback, --jobs %d, %llu MiB package; tool's own time\n", cameras,
                kJobs, static_cast<unsigned long long>(kPackageSize / MiB));
    std::fflush(stdout);

    Run results[2][2];  // [plain, https][info, update]
    // Plain runs first, and each fleet is stopped before the next one starts, so the two never
    // compete for the processor.
    for (int way = 0; way < 2; ++way) {
        const bool https = way == 1;
        std::vector<std::string> args = camArgs;
        // The TLS arguments are the only difference between the two fleets, so a change in the
        // figures can be put down to https.
        if (https) args.insert(args.end(), {"--tls", cert.CertFile, cert.KeyFile});
        CameraFleet fleet;
        if (!fleet.Start(args, static_cast<size_t>(cameras), kStartTimeoutMs)) {
            std::fprintf(stderr, "tarnwick-https-bench: the camera fleet did not start\n");
            fleet.Stop();
            PrintErrors(fleet.Errors(), 20);
            return 2;
        }
        const std::string hosts = dir + (https ? "/https-hosts" : "/plain-hosts");
        // Port 0 lets the system choose the ports, so they are known only after the fleet has
        // started and the list is written anew for each way.
        if (!WriteHosts(hosts, https ? "https" : "http", fleet.Ports())) return 2;
        // First contacts are trusted into a known_cameras file of this run, empty at the start.
        const std::string state = dir + (https ? "/state-https" : "/state-plain");
        if (mkdir(state.c_str(), 0700) != 0) return 2;
        setenv("XDG_STATE_HOME", state.c_str(), 1);

        const std::vector<std::string> info = {TW_CLI_PROGRAM, "info",   "--hosts-file",
                                               hosts,          "--jobs", std::to_string(kJobs),
                                               "--format",     "json"};
        // The half-second restart of the cameras is part of this wall time in both ways. It
        // dilutes the cost of TLS there, while the CPU ratio shows it more directly.
        const std::vector<std::string> update = {
            TW_CLI_PROGRAM,        "update",   "--package",    package, "--verify",
            "--verify-interval",   "0.5",      "--hosts-file", hosts,   "--jobs",
            std::to_string(kJobs), "--format", "json"};
        // Info goes first and shares its state folder with the update, so under https it is the
        // run that meets every camera for the first time.
        results[way][0] = RunCli(info, static_cast<size_t>(cameras), false);
        results[way][1] = RunCli(update, static_cast<size_t>(cameras), true);
        for (int c = 0; c < 2; ++c) {
            const Run& r = results[way][c];
            std::printf("%-6s %-16s wall %7.2f s, CPU %7.2f s%s%s\n", https ? "https" : "plain",
                        c == 0 ? "info" : "update --verify", r.Wall, r.Cpu,
                        r.Valid ? "" : "  FAILED: ", r.Problem.c_str());
            std::fflush(stdout);
        }
        fleet.Stop();
        if (!results[way][0].Valid || !results[way][1].Valid) PrintErrors(fleet.Errors(), 20);
    }

    std::printf("\n%-16s %10s %10s %10s %10s %8s %8s\n", "command", "plain wall", "plain CPU",
                "https wall", "https CPU", "wall x", "CPU x");
    for (int c = 0; c < 2; ++c) {
        const Run& p = results[0][c];
        const Run& s = results[1][c];
        // A plain CPU time of zero prints a ratio of 0.00 here instead of dividing by it.
        std::printf("%-16s %9.2fs %9.2fs %9.2fs %9.2fs %8.2f %8.2f\n",
                    c == 0 ? "info" : "update --verify", p.Wall, p.Cpu, s.Wall, s.Cpu,
                    s.Wall / p.Wall, p.Cpu > 0 ? s.Cpu / p.Cpu : 0.0);
    }
    // One failed run out of the four misses all the goals, since a command that gives up early
    // would otherwise look fast.
    bool valid = true;
    for (const auto& way : results) {
        for (const Run& r : way) valid = valid && r.Valid;
    }
    const double infoWall = results[1][0].Wall / results[0][0].Wall;
    const double updateWall = results[1][1].Wall / results[0][1].Wall;
    // The floor keeps the division finite: 0.5 s against a measured 0 gives 500000, a missed goal.
    // Info's CPU ratio is printed in the table but has no goal.
    const double updateCpu = results[1][1].Cpu / std::max(results[0][1].Cpu, 1e-6);
    const bool infoMet = valid && infoWall <= kInfoWallGoal;
    const bool updateWallMet = valid && updateWall <= kUpdateWallGoal;
    const bool updateCpuMet = valid && updateCpu <= kUpdateCpuGoal;
    std::printf(
        "goals: info https <= %.1f x plain wall %s; update https <= %.1f x plain wall %s, "
        "<= %.1f x plain CPU %s\n",
        kInfoWallGoal, infoMet ? "met" : "MISSED", kUpdateWallGoal,
        updateWallMet ? "met" : "MISSED", kUpdateCpuGoal, updateCpuMet ? "met" : "MISSED");
    return infoMet && updateWallMet && updateCpuMet ? 0 : 1;
}
