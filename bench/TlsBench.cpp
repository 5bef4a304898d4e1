// Firmware upload over TLS on loopback: tarnwick-cli update of a package to an https:// camera,
// nginx terminating TLS and streaming the body to the simulated camera, against curl's form
// upload over TLS of the same package to the same nginx, path and camera.
//
// Each upload is timed at the camera, from the arrival of the request's head to the last body
// byte read (the transfer itself), and as the wall time of the sending process (with its start,
// the handshake and, for the tool, the completion poll). The camera runs in this process without
// hashing; nginx and the senders are child processes.
//
//   tarnwick-tls-bench [--runs N]   N rounds (default 3); medians are reported
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/Child.h"
#include "support/NginxServer.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "tools/simcam/SimCamera.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::MiB;
using bench::PrintErrors;
using bench::Seconds;

constexpr uint64_t kPackageSize = 256 * MiB;  // as the plain upload benchmark
constexpr int kDefaultRuns = 3;
constexpr int kChildTimeoutMs = 600000;  // one upload, however slow the machine

double MBps(uint64_t bytes, double seconds) {
    return seconds > 0 ? bytes / 1e6 / seconds : 0;
}

struct Upload {
    bool Valid = false;
    std::string Problem;
    double Wall = 0;      // the sending process, start to end
    double Transfer = 0;  // at the camera: request head to last body byte
};

// Runs one sender and judges what the camera received.
Upload Send(simcam::SimCamera& camera, const std::vector<std::string>& argv,
            const std::function<std::string(const testsupport::Child&, int)>& judge) {
    Upload u;
    const simcam::Stats earlier = camera.GetStats();
    const int before = earlier.UploadsChecked;
    const auto start = Clock::now();
    testsupport::Child child(argv);
    const int rc = child.Started() ? child.Wait(kChildTimeoutMs) : -1;
    u.Wall = Seconds(start);
    u.Problem = child.Started() ? judge(child, rc) : "it did not start";
    camera.WaitFor([&](const simcam::Stats& s) { return s.UploadsChecked > before; }, 5000);
    const simcam::Stats stats = camera.GetStats();
    if (u.Problem.empty() && stats.UploadsChecked <= before) u.Problem = "no upload reached it";
    if (u.Problem.empty() && (!stats.UploadValid || stats.UploadSize != kPackageSize)) {
        u.Problem = "the camera got " + std::to_string(stats.UploadSize) + " bytes" +
                    (stats.UploadError.empty() ? "" : ": " + stats.UploadError);
    }
    // This upload's span; none when it never reached the camera.
    if (stats.UploadSpans.size() > earlier.UploadSpans.size()) {
        const simcam::UploadSpan& span = stats.UploadSpans.back();
        u.Transfer = std::chrono::duration<double>(span.End - span.Start).count();
    }
    if (!u.Problem.empty()) PrintErrors(child.Error());
    u.Valid = u.Problem.empty();
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = kDefaultRuns;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) {
        runs = std::atoi(argv[2]);
    } else if (argc != 1) {
        runs = 0;
    }
    if (runs < 1) {
        std::fprintf(stderr, "usage: tarnwick-tls-bench [--runs N]\n");
        return 2;
    }

    const testsupport::TempDir temp("tarnwick-bench");
    if (!temp.Valid()) return 2;
    const std::string dir = temp.Path().string();
    const std::string package = dir + "/package.pck";
    if (!bench::WritePackage(package, kPackageSize)) return 2;

    // The command line takes the maker account from the environment and keeps the camera's
    // certificate in a state folder of this run; no settings file, no proxy.
    std::string user, password;
    bench::MakeAccount(user, password);
    const std::string config = dir + "/config";
    const std::string state = dir + "/state";
    if (mkdir(config.c_str(), 0700) != 0 || mkdir(state.c_str(), 0700) != 0) return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("TARNWICK_DEFAULT_PASSWORD", "", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");

    simcam::Config cam;
    cam.DiscoveryEnabled = false;
    cam.HttpPort = 0;
    cam.MakerUser = user;
    cam.MakerPassword = password;
    cam.UploadCloseAfterAnswer = true;
    cam.FinishScript = {"0"};
    cam.UploadHash = false;  // its hashing would share the two cores with the senders
    simcam::SimCamera camera(cam);
    if (!camera.Start()) return 2;

    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir, "nginx", "camera", {"IP:127.0.0.1"});
    if (cert.CertFile.empty()) return 2;
    testsupport::NginxServer nginx({cert.CertFile, cert.KeyFile,
                                    testsupport::NginxServer::StreamingProxyTo(camera.HttpPort())});
    if (!nginx.Running()) {
        std::fprintf(stderr, "tarnwick-tls-bench: %s\n", nginx.Problem().c_str());
        return 2;
    }
    const std::string origin = "https://127.0.0.1:" + std::to_string(nginx.Port());

    const std::string curlConfig = dir + "/curl.conf";
    {
        const int fd = open(curlConfig.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        const std::string line = "user = \"" + user + ":" + password + "\"\n";
        const bool written =
            fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        if (fd >= 0) close(fd);
        if (!written) return 2;
    }

    const std::vector<std::string> tool = {TW_CLI_PROGRAM, "update", "--package", package,
                                           "--format",     "json",   origin};
    const std::vector<std::string> curl = {
        "curl",
        "-s",
        "-k",
        "--noproxy",
        "*",
        "-o",
        "/dev/null",
        "-w",
        "%{http_code}",
        "-K",
        curlConfig,
        "-F",
        "firmware.bin=@" + package,
        origin + "/cgi/maker/firmwareupgrade.cgi?type=overwrite"};
    auto judgeTool = [](const testsupport::Child& child, int rc) -> std::string {
        const nlohmann::json report = nlohmann::json::parse(child.Output(), nullptr, false);
        const bool success = report.is_array() && report.size() == 1 && report[0].is_object() &&
                             report[0].value("outcome", "") == "success";
        if (rc == 0 && success) return "";
        return "exit status " + std::to_string(rc) + (success ? "" : ", not a success");
    };
    auto judgeCurl = [](const testsupport::Child& child, int rc) -> std::string {
        if (rc == 0 && child.Output() == "200") return "";
        return "exit status " + std::to_string(rc) + ", HTTP " + child.Output();
    };

    std::printf("package %llu MiB, TLS by nginx %s on 127.0.0.1, the camera in this process\n",
                static_cast<unsigned long long>(kPackageSize / MiB),
                testsupport::NginxServer::FindProgram().c_str());
    std::fflush(stdout);
    const char* names[2] = {"tool", "curl -F"};
    std::vector<double> transfer[2], wall[2];
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        for (int way = 0; way < 2; ++way) {
            const Upload u =
                way == 0 ? Send(camera, tool, judgeTool) : Send(camera, curl, judgeCurl);
            std::printf("%-8s transfer %6.3f s %6.1f MB/s, process %6.3f s %6.1f MB/s%s%s\n",
                        names[way], u.Transfer, MBps(kPackageSize, u.Transfer), u.Wall,
                        MBps(kPackageSize, u.Wall),
                        u.Valid ? "" : "  NOT ACCEPTED: ", u.Problem.c_str());
            std::fflush(stdout);
            ok = ok && u.Valid;
            if (!u.Valid) continue;
            transfer[way].push_back(MBps(kPackageSize, u.Transfer));
            wall[way].push_back(MBps(kPackageSize, u.Wall));
        }
    }
    unlink(curlConfig.c_str());
    for (int way = 0; way < 2; ++way) {
        std::printf("median %-8s transfer %6.1f MB/s, process %6.1f MB/s\n", names[way],
                    Median(transfer[way]), Median(wall[way]));
    }
    if (!transfer[0].empty() && !transfer[1].empty()) {
        std::printf("ratio tool / curl -F over TLS: transfer %.2f, process %.2f\n",
                    Median(transfer[0]) / Median(transfer[1]), Median(wall[0]) / Median(wall[1]));
    }
    camera.Stop();
    return ok ? 0 : 1;
}
