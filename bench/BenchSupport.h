#pragma once
// What the benchmarks share: the clock, packages on disk, the run's maker account and child
// processes with their resource use.
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t MiB = 1024 * 1024;

double Seconds(Clock::time_point start);

// A package of size bytes with changing content, written in 1 MiB blocks.
bool WritePackage(const std::string& path, uint64_t size);

// The maker account of this run: random, never printed, handed to children by environment
// (TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD).
void MakeAccount(std::string& user, std::string& password);

// Runs argv, its standard output into out (may be null), its standard error into the file
// errorPath (inherited when empty); returns the exit status, -1 when it did not run or ended
// by a signal. usage receives the child's own resource use (wait4). Note that a child's
// ru_maxrss is at least what this process had resident when it forked.
int Run(const std::vector<std::string>& argv, std::string* out, rusage* usage = nullptr,
        const std::string& errorPath = "");

// Resident memory of this process now, in KiB (VmRSS).
long ResidentKiB();

// A directory under /tmp, removed with its contents when this goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    bool Made() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace bench
