#include "bench/BenchSupport.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace bench {

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WritePackage(const std::string& path, uint64_t size) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(MiB);
    std::mt19937_64 random(42);
    for (auto& c : block) c = static_cast<char>(random());
    for (uint64_t done = 0; done < size && out;) {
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
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

void ResetPeakResident() {
    // "5" sets the peak (VmHWM) to the current resident size (proc(5), clear_refs).
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace bench
