#pragma once
// What the benchmarks share beyond the test kit: the clock, packages on disk, the run's maker
// account, this process's resident memory, children's CPU time and errors, and a fleet of
// simulated cameras in a child process.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {
class Child;
}

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t MiB = 1024 * 1024;

double Seconds(Clock::time_point start);

// A package of size bytes with changing content, written in 1 MiB blocks.
bool WritePackage(const std::string& path, uint64_t size);

// The maker account of this run: random, never printed, handed to children by environment
// (TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD).
void MakeAccount(std::string& user, std::string& password);

// Resident memory of this process now, in KiB (VmRSS).
long ResidentKiB();

// Lowers this process's peak resident size to what it has resident now. A child shares this
// process's memory until it executes its program, so its ru_maxrss starts from that peak: called
// just before a child is started whose peak memory is measured.
void ResetPeakResident();

// User and system time of a resource use (wait4).
double CpuSeconds(const rusage& usage);

// The middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);

// A child's standard error on ours, indented, at most maxLines lines.
void PrintErrors(const std::string& text, int maxLines = INT_MAX);

// A fleet of simulated cameras as a child process (tarnwick-cam with many cameras): started,
// its web ports read from its start lines ("... http=<port> ...", one a camera, in order),
// stopped with SIGTERM (SIGKILL when it does not end).
class CameraFleet {
  public:
    CameraFleet();
    ~CameraFleet();
    CameraFleet(const CameraFleet&) = delete;
    CameraFleet& operator=(const CameraFleet&) = delete;

    // False when the child did not start or count ports were not listed within startMs.
    bool Start(const std::vector<std::string>& argv, size_t count, int startMs);
    // Stops the fleet, waiting up to waitMs each for SIGTERM and SIGKILL; its CPU time over the
    // whole run into cpuSeconds.
    void Stop(double* cpuSeconds = nullptr, int waitMs = 10000);

    pid_t Pid() const;
    const std::vector<uint16_t>& Ports() const { return ports_; }
    // What the cameras wrote on standard error: whole once stopped.
    std::string Errors() const;

  private:
    std::unique_ptr<testsupport::Child> child_;
    bool stopped_ = false;
    std::vector<uint16_t> ports_;
};

}  // namespace bench
