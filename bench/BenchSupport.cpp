/*
 * Supplies the benchmarks with test data, credentials, process measurements and a child process of
 * simulated cameras. CameraFleet starts that child, collects one port from each matching output
 * line until it has enough, and later stops it and takes its CPU time. MakeAccount works through
 * this process's environment, so it must run before the children that need the account are
 * started.
 */
#include "bench/BenchSupport.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "support/Child.h"

namespace bench {

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WritePackage(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(MiB);
    // The fixed seed gives the same package content on every run, so runs stay comparable.
    std::mt19937_64 random(42);
    for (auto& c : block) c = static_cast<char>(random());
    for (uint64_t done = 0; done < size && out;) {
        // The last block may be short: 2.5 MiB is written as 1, 1 and 0.5 MiB.
        const uint64_t n = std::min<uint64_t>(MiB, size - done);
        block[0] = static_cast<char>(done / MiB);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    return static_cast<bool>(out);
}

void MakeAccount(std::string& user, std::string& password) {
    std::random_device rd;
    auto word = [&](int n) {
        std::string w;
        for (int i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rd() % 26));
        return w;
    };
    user = word(12);
    password = word(14);
    setenv("TARNWICK_MAKER_USER", user.c_str(), 1);
    setenv("TARNWICK_MAKER_PASSWORD", password.c_str(), 1);
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Skips the six characters of the label; atol passes over the blanks and stops at the
        // unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void ResetPeakResident() {
    // "5" sets the peak (VmHWM) to the current resident size (proc(5), clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
}

double CpuSeconds(const rusage& usage) {
    auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // Four values give index 2, the third smallest; three give index 1.
    return values.empty() ? 0 : values[values.size() / 2];
}

void PrintErrors(const std::string& text, int maxLines) {
    std::istringstream in(text);
    std::string line;
    for (int n = 0; n < maxLines && std::getline(in, line); ++n) {
        std::fprintf(stderr, "  %s\n", line.c_str());
    }
}

CameraFleet::CameraFleet() = default;

CameraFleet::~CameraFleet() {
    Stop();
}

bool CameraFleet::Start(const std::vector<std::string>& argv, size_t count, int startMs) {
    child_ = std::make_unique<testsupport::Child>(argv);
    if (!child_->Started()) return false;
    // One deadline covers all the lines: each read gets only the time that is left, so many slow
    // lines cannot add up beyond startMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(startMs);
    while (ports_.size() < count) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        const std::string line = child_->ReadLine(static_cast<int>(left));
        if (line.empty()) break;
        const size_t at = line.find(" http=");
        if (at == std::string::npos) continue;
        // Text that is not a number gives 0, which the range check below drops.
        const int port = std::atoi(line.c_str() + at + 6);
        if (port > 0 && port <= 65535) ports_.push_back(static_cast<uint16_t>(port));
    }
    // On false the child may still be running; Stop or the destructor ends it.
    return ports_.size() == count;
}

void CameraFleet::Stop(double* cpuSeconds, int waitMs) {
    // A repeated call, such as the destructor's after an explicit Stop, returns here and leaves
    // cpuSeconds untouched.
    if (!child_ || !child_->Started() || stopped_) return;
    child_->Signal(SIGTERM);
    if (child_->Wait(waitMs) < 0) {
        child_->Signal(SIGKILL);
        child_->Wait(waitMs);
    }
    // Read only after the waits, since the child's total is known once it has ended.
    if (cpuSeconds != nullptr) *cpuSeconds = CpuSeconds(child_->Usage());
    stopped_ = true;
}

pid_t CameraFleet::Pid() const {
    return child_ ? child_->Pid() : -1;
}

std::string CameraFleet::Errors() const {
    return child_ ? child_->Error() : std::string();
}

}  // namespace bench
