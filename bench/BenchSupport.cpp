#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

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

int Run(const std::vector<std::string>& argv, std::string* out, rusage* usage,
        const std::string& errorPath) {
    int pipeFd[2];
    if (pipe2(pipeFd, O_CLOEXEC) != 0) return -1;
    int errorFd = -1;
    if (!errorPath.empty()) {
        errorFd = open(errorPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        if (errorFd < 0) {
            close(pipeFd[0]);
            close(pipeFd[1]);
            return -1;
        }
    }
    // Built before the fork: the child only duplicates descriptors and executes.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFd[0]);
        close(pipeFd[1]);
        if (errorFd >= 0) close(errorFd);
        return -1;
    }
    if (pid == 0) {
        dup2(pipeFd[1], STDOUT_FILENO);
        if (errorFd >= 0) dup2(errorFd, STDERR_FILENO);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipeFd[1]);
    if (errorFd >= 0) close(errorFd);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0 && out != nullptr) out->append(buf, static_cast<size_t>(n));
    }
    close(pipeFd[0]);
    int status = 0;
    rusage ru{};
    pid_t waited;
    do {
        waited = wait4(pid, &status, 0, &ru);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) return -1;
    if (usage != nullptr) *usage = ru;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

TempDir::TempDir() {
    char templ[] = "/tmp/tarnwick-bench-XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace bench
