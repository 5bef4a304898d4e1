#pragma once
// What the benchmarks share beyond the test kit: the clock, packages on disk, the run's maker
// account and this process's resident memory.
#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace bench
