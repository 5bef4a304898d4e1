// One upload rate for a whole run: tarnwick-cli --limit-rate 8MB/s updates 8 cameras at once,
// and the bytes the cameras receive are summed every 50 ms. Every one-second window while the
// uploads run must hold within 10% of the rate.
//
// The cameras read as fast as they can (no pace of their own) in this process; tarnwick-cli is a
// child, as users run it.
//
//   tarnwick-rate-bench
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "support/Child.h"
#include "support/TempDir.h"
#include "tools/simcam/SimCamera.h"

namespace {

using bench::Clock;

constexpr int kCameras = 8;
constexpr const char* kRate = "8MB/s";
constexpr double kRateBytesPerSecond = 8e6;
constexpr uint64_t kPackageSize = 6 * 1000 * 1000;  // 6 s of the whole rate for 8 cameras
constexpr double kTolerance = 0.10;
constexpr auto kSample = std::chrono::milliseconds(50);
constexpr int kWindowSamples = 20;  // one second
constexpr int kUpdateTimeoutMs = 120000;

struct Sample {
    double Seconds;
    uint64_t Bytes;
};

}  // namespace

int main() {
    const testsupport::TempDir temp("tarnwick-rate-bench");
    if (!temp.Valid()) return 2;
    const std::string dir = temp.Path().string();
    const std::string package = dir + "/package.pck";
    if (!bench::WritePackage(package, kPackageSize)) return 2;
    std::string user, password;
    bench::MakeAccount(user, password);
    const std::string config = dir + "/config";
    if (mkdir(config.c_str(), 0700) != 0) return 2;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("TARNWICK_DEFAULT_PASSWORD", "", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");

    std::vector<std::unique_ptr<simcam::SimCamera>> cameras;
    std::vector<std::string> argv = {TW_CLI_PROGRAM, "update", "--package", package, "--jobs", "8",
                                     "--limit-rate", kRate,    "--format",  "json"};
    for (int i = 0; i < kCameras; ++i) {
        simcam::Config c;
        c.HttpPort = 0;
        c.DiscoveryEnabled = false;
        c.MakerUser = user;
        c.MakerPassword = password;
        c.FinishScript = {"0"};
        c.UploadCloseAfterAnswer = true;
        c.UploadHash = false;
        cameras.push_back(std::make_unique<simcam::SimCamera>(c));
        if (!cameras.back()->Start()) return 2;
        argv.push_back("127.0.0.1:" + std::to_string(cameras.back()->HttpPort()));
    }

    auto received = [&] {
        uint64_t sum = 0;
        for (const auto& camera : cameras) sum += camera->GetStats().BodyBytes;
        return sum;
    };
    const Clock::time_point start = Clock::now();
    testsupport::Child cli(argv);
    std::vector<Sample> samples;
    int status = -1;
    for (;;) {
        samples.push_back({bench::Seconds(start), received()});
        status = cli.Wait(0);
        if (status != -1 || bench::Seconds(start) * 1000 > kUpdateTimeoutMs) break;
        std::this_thread::sleep_for(kSample);
    }
    if (status != 0) {
        std::fprintf(stderr, "tarnwick-rate-bench: tarnwick-cli ended with %d\n%s", status,
                     cli.Error().c_str());
        return 1;
    }
    const uint64_t total = samples.back().Bytes;
    // While the uploads run: from the first byte to the moment the last one came.
    size_t first = 0;
    while (first < samples.size() && samples[first].Bytes == 0) ++first;
    size_t last = first;
    for (size_t i = first; i < samples.size(); ++i) {
        if (samples[i].Bytes < total) last = i + 1;
    }
    double low = 1e30, high = 0;
    int windows = 0;
    for (size_t i = first; i + kWindowSamples <= last && i + kWindowSamples < samples.size(); ++i) {
        const Sample& a = samples[i];
        const Sample& b = samples[i + kWindowSamples];
        const double rate = static_cast<double>(b.Bytes - a.Bytes) / (b.Seconds - a.Seconds);
        low = std::min(low, rate);
        high = std::max(high, rate);
        ++windows;
    }
    const double span =
        samples[std::min(last, samples.size() - 1)].Seconds - samples[first].Seconds;
    const double mean = span > 0 ? static_cast<double>(total) / span : 0;
    const bool met = windows > 0 && low >= kRateBytesPerSecond * (1 - kTolerance) &&
                     high <= kRateBytesPerSecond * (1 + kTolerance);
    std::printf(
        "rate     --limit-rate %s over %d cameras, %.1f MB in all: %.2f MB/s on average over "
        "%.1f s; one-second windows %.2f to %.2f MB/s (%d windows); goal within 10%%: %s\n",
        kRate, kCameras, total / 1e6, mean / 1e6, span, low / 1e6, high / 1e6, windows,
        met ? "met" : "MISSED");
    return met ? 0 : 1;
}
