#include "support/Child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

extern char** environ;

namespace testsupport {
namespace {

using Steady = std::chrono::steady_clock;

std::vector<std::string> Environment(const Child::Options& options) {
    std::vector<std::string> env;
    auto replaced = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('='));
        for (const std::string& u : options.Unset) {
            if (u == name) return true;
        }
        for (const std::string& e : options.Environment) {
            if (e.substr(0, e.find('=')) == name) return true;
        }
        return false;
    };
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e)) env.emplace_back(*e);
    }
    for (const std::string& e : options.Environment) {
        bool unset = false;
        for (const std::string& u : options.Unset) unset = unset || e.substr(0, e.find('=')) == u;
        if (!unset) env.push_back(e);
    }
    return env;
}

int MillisecondsLeft(Steady::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const Options& options) {
    int in[2];
    int out[2];
    int err[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment(options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Small inputs only: the pipe holds them without the child reading.
    if (!options.Input.empty()) {
        ssize_t written = write(in[1], options.Input.data(), options.Input.size());
        (void)written;
    }
    close(in[1]);
    outFd_ = out[0];
    errFd_ = err[0];
}

Child::~Child() {
    if (pid_ > 0 && status_ < 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Child::Pump(int ms) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        } else {
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

bool Child::WaitForOutput(const std::string& text, int ms, bool fromError) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    const std::string& seen = fromError ? err_ : out_;
    while (seen.find(text) == std::string::npos) {
        if ((fromError ? errFd_ : outFd_) < 0) return false;
        const int left = MillisecondsLeft(deadline);
        if (left == 0) return false;
        Pump(left);
    }
    return true;
}

void Child::Signal(int signal) {
    if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

int Child::Wait(int ms) {
    if (pid_ <= 0) return -1;
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    while (status_ < 0) {
        int raw = 0;
        const pid_t done = waitpid(pid_, &raw, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            break;
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0) return -1;
        if (outFd_ >= 0 || errFd_ >= 0) {
            Pump(left < 20 ? left : 20);
        } else {
            usleep(5000);
        }
    }
    // What the child wrote before it ended (bounded: a grandchild may hold the pipes).
    for (int i = 0; i < 50 && (outFd_ >= 0 || errFd_ >= 0); ++i) Pump(100);
    return status_;
}

}  // namespace testsupport
