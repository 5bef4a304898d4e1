/*
 * Spawns a program with pipes (or a file) on its standard streams and collects what it writes.
 * Output is read only inside WaitForOutput, ReadLine and Wait, which call Pump until their
 * condition or deadline is met; there is no reader thread. Pump appends to out_ and err_ and sets
 * a descriptor to -1 at its end, which tells the callers that nothing more will come. status_
 * stays negative until Wait has reaped the child, and it guards every later use of the pid.
 */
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

// Whether the variable of entry ("NAME=value") is named by pattern, a name or "PREFIX_*".
bool Names(const std::string& pattern, const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!pattern.empty() && pattern.back() == '*') {
        // The star is left out of the comparison: "TW_*" compares the first three characters, so
        // it matches TW_A=1 but not TWO=1.
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    }
    return name == pattern;
}

std::vector<std::string> Environment(const Child::Options& options) {
    // With prefixes false, patterns ending in a star are skipped. Unset "TW_*" together with
    // Environment "TW_A=1" thus clears the inherited TW_ names and still passes TW_A=1.
    auto unset = [&](const std::string& entry, bool prefixes) {
        for (const std::string& u : options.Unset) {
            if ((prefixes || u.empty() || u.back() != '*') && Names(u, entry)) return true;
        }
        return false;
    };
    auto replaced = [&](const std::string& entry) {
        for (const std::string& e : options.Environment) {
            if (Names(e.substr(0, e.find('=')), entry)) return true;
        }
        return false;
    };
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Dropping an inherited entry that Environment sets again keeps the child from seeing the
        // same name twice.
        if (!unset(*e, true) && !replaced(*e)) env.emplace_back(*e);
    }
    for (const std::string& e : options.Environment) {
        if (!unset(e, false)) env.push_back(e);
    }
    return env;
}

int MillisecondsLeft(Steady::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    // Never negative, since poll would take that as waiting without limit. A rest under one
    // millisecond counts as 0, which callers treat as expired.
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const Options& options) {
    const bool capture = options.OutputFile.empty();
    int in[2];
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    // With O_CLOEXEC the child keeps only the copies made by dup2. Were it to inherit in[1] as
    // well, it would never see the end of its own input.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (capture && (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.OutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = Environment(options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) undo_ = OnInterrupt::Kill(pid_);
    close(in[0]);
    if (capture) {
        // The write ends must be closed here, or reading would not reach the end of the output
        // after the child has gone.
        close(out[1]);
        close(err[1]);
    }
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
        // Forgotten before waitpid, because once the child is reaped its pid may be given to
        // another process.
        undo_.Forget();
        waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Child::Pump(int ms) {
    // poll skips negative descriptors, so a stream that is closed or was not captured needs no
    // special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, ms) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
        } else {
            // A hang-up without data also leads here: read returns 0 and the stream is marked as
            // ended.
            close(fds[i].fd);
            (i == 0 ? outFd_ : errFd_) = -1;
        }
    }
}

bool Child::WaitForOutput(const std::string& text, int ms, bool fromError) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    // The search covers everything read so far, including lines ReadLine has already taken.
    const std::string& seen = fromError ? err_ : out_;
    while (seen.find(text) == std::string::npos) {
        if ((fromError ? errFd_ : outFd_) < 0) return false;
        const int left = MillisecondsLeft(deadline);
        if (left == 0) return false;
        Pump(left);
    }
    return true;
}

std::string Child::ReadLine(int ms) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    size_t end;
    while ((end = out_.find('\n', lineAt_)) == std::string::npos) {
        const int left = MillisecondsLeft(deadline);
        if (outFd_ < 0 || left == 0) return "";
        Pump(left);
    }
    std::string line = out_.substr(lineAt_, end - lineAt_);
    // Moved only past a whole line. With "a\nb" read, the first call returns "a" and sets lineAt_
    // to 2; "b" stays until its newline comes.
    lineAt_ = end + 1;
    return line;
}

void Child::Signal(int signal) {
    if (pid_ > 0 && status_ < 0) kill(pid_, signal);
}

int Child::Wait(int ms) {
    if (pid_ <= 0) return -1;
    const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
    while (status_ < 0) {
        int raw = 0;
        const pid_t done = wait4(pid_, &raw, WNOHANG, &usage_);
        if (done == pid_) {
            // A child killed by SIGKILL (9) gives 137. The status is kept, so a later Wait returns
            // it without calling wait4 again.
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            undo_.Forget();
            break;
        }
        const int left = MillisecondsLeft(deadline);
        if (left == 0) return -1;
        if (outFd_ >= 0 || errFd_ >= 0) {
            // Reading while waiting keeps the child from blocking on a full pipe. The slices of 20
            // ms let wait4 notice the end of a child whose pipes stay silent.
            Pump(left < 20 ? left : 20);
        } else {
            // No pipe to watch: the end is seen within a millisecond, for those who time a child.
            usleep(1000);
        }
    }
    // What the child wrote before it ended (bounded: a grandchild may hold the pipes).
    for (int i = 0; i < 50 && (outFd_ >= 0 || errFd_ >= 0); ++i) Pump(100);
    return status_;
}

}  // namespace testsupport
