// A real broadcast search between two network namespaces joined by a veth pair: the tool's side
// (10.213.0.1) and a simulated camera's side (10.213.0.2). Nothing leaves the two namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace {

using Steady = std::chrono::steady_clock;

// A child process with its standard output on a pipe; killed and reaped on destruction.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        // On failure both members keep -1, so Started() is false and the destructor has nothing to
        // kill or close.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicate on standard output loses the close-on-exec flag, while both original pipe
        // ends close in the child at exec.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // posix_spawnp reports failure by its return value, and pid_ is then unspecified, so it is
        // put back to -1 before anything can signal it.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must drop its write end, or read would never report the end of output after
        // the child exits.
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    // Reads until the output holds `until` or ends, or ms pass; returns all read so far.
    std::string ReadUntil(const std::string& until, int ms) {
        const auto deadline = Steady::now() + std::chrono::milliseconds(ms);
        // Output from earlier calls is kept and searched first, so text that has already arrived
        // is found without another read.
        while (output_.find(until) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now())
                    .count();
            if (left <= 0) break;
            pollfd p{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is computed
            // anew and ends the loop once it is used up.
            if (poll(&p, 1, static_cast<int>(left)) != 1) continue;
            char buf[512];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n <= 0) break;
            output_.append(buf, static_cast<size_t>(n));
        }
        return output_;
    }
    // The exit status, waiting up to ms; -1 when it has not exited.
    int Wait(int ms) {
        for (int waited = 0; pid_ > 0; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The process is reaped and its number may be reused, so it is forgotten here to
                // keep the destructor from killing a stranger. A second Wait therefore returns -1.
                pid_ = -1;
                // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives
                // 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            // The limit is tested after waitpid, so even Wait(0) looks once.
            if (waited >= ms) break;
            usleep(10000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// Runs the command; on failure, `failure` gets the command, its exit status and what it printed.
bool ShellStep(const std::string& command, std::string& failure) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        failure = command + ": " + std::strerror(errno);
        return false;
    }
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    if (status == 0) return true;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    failure = command + " (exit status " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : status) + "): " + out;
    return false;
}

// The two namespaces and the veth pair between them; removed on every path.
class NamespacePair {
  public:
    NamespacePair() {
        // The process number keeps parallel runs apart and lets RemoveStaleNamespaces tell whether
        // the owner still lives. The interface names built from it must fit Linux's 15 characters,
        // hence their short prefixes.
        const std::string id = std::to_string(getpid());
        tool = "twfind-tool-" + id;
        camera = "twfind-cam-" + id;
        const std::string toolIf = "twft" + id;
        const std::string camIf = "twfc" + id;
        // The order matters: the link needs both namespaces, and the default route needs the
        // tool's address and a raised link before its gateway counts as reachable.
        const std::string steps[] = {
            "ip netns add " + tool,
            "ip netns add " + camera,
            "ip link add " + toolIf + " netns " + tool + " type veth peer name " + camIf +
                " netns " + camera,
            "ip -n " + tool + " addr add 10.213.0.1/24 dev " + toolIf,
            "ip -n " + camera + " addr add 10.213.0.2/24 dev " + camIf,
            "ip -n " + tool + " link set lo up",
            "ip -n " + camera + " link set lo up",
            "ip -n " + tool + " link set " + toolIf + " up",
            "ip -n " + camera + " link set " + camIf + " up",
            "ip -n " + tool + " route add default via 10.213.0.2",
        };
        for (const std::string& step : steps) {
            // Returning early still completes the constructor, so the destructor runs and removes
            // whatever was made. The test reads failedStep to learn what went wrong.
            if (!ShellStep(step, failedStep)) return;
        }
        // A new link drops what is sent before its carrier is up, which can take a while.
        if (!WaitUp(tool, toolIf) || !WaitUp(camera, camIf)) failedStep = "links up";
    }
    ~NamespacePair() {
        // Deleting a namespace also destroys the veth end inside it, so the link needs no removal
        // of its own.
        Shell("ip netns del " + tool);
        Shell("ip netns del " + camera);
    }
    NamespacePair(const NamespacePair&) = delete;
    NamespacePair& operator=(const NamespacePair&) = delete;

    std::string tool, camera, failedStep;

  private:
    static bool WaitUp(const std::string& ns, const std::string& link) {
        const std::string command = "ip -n " + ns + " -o link show dev " + link + " up";
        // About 3 s of pauses, plus the time the commands take.
        for (int i = 0; i < 300; ++i) {
            std::string out;
            if (FILE* p = popen(command.c_str(), "r")) {
                char buf[512];
                while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
                pclose(p);
            }
            // The "up" in the command selects links that are enabled, whereas "state UP" is the
            // operational state, which also needs the carrier.
            if (out.find("state UP") != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
};

// Namespaces of an earlier run that was killed before it could remove them.
void RemoveStaleNamespaces() {
    FILE* p = popen("ip netns list", "r");
    if (p == nullptr) return;
    char line[256];
    std::vector<std::string> stale;
    while (fgets(line, sizeof line, p) != nullptr) {
        // The listing may put an id after the name, as in "twfind-tool-123 (id: 0)", so the name
        // ends at the first space or newline.
        const std::string name = std::string(line).substr(0, std::strcspn(line, " \n"));
        for (const char* prefix : {"twfind-tool-", "twfind-cam-"}) {
            if (name.rfind(prefix, 0) != 0) continue;
            const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen(prefix)));
            // Signal 0 tests for existence without sending anything. Just ESRCH proves the owner
            // gone; EPERM would mean it lives under another user. Deleting waits until the listing
            // has been read to its end.
            if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
    }
    pclose(p);
    for (const std::string& name : stale) Shell("ip netns del " + name);
}

TEST(FinderNamespaces, FindsTheCameraByBroadcast) {
    if (!testsupport::IsRoot()) GTEST_SKIP() << "needs root to create network namespaces";
    if (std::string failure; !ShellStep("ip -V", failure)) {
        GTEST_SKIP() << "the ip tool (iproute2) cannot be run: " << failure;
    }
    RemoveStaleNamespaces();

    NamespacePair ns;
    ASSERT_EQ("", ns.failedStep);
    // Declared after the namespaces, so killed before they are removed.
    Child cam({"ip", "netns", "exec", ns.camera, testsupport::SimCameraProgram(), "--bind",
               "0.0.0.0", "--camera-address", "10.213.0.2", "--http-port", "0"});
    ASSERT_TRUE(cam.Started());
    const std::string banner = cam.ReadUntil("\n", 5000);
    const auto at = banner.find("http=");
    ASSERT_NE(std::string::npos, at) << banner;
    // The camera was started with port 0 and so picks its own port, which has to be read from its
    // banner: the text between "http=" and the next space.
    const std::string httpPort = banner.substr(at + 5, banner.find(' ', at) - at - 5);

    Child probe({"ip", "netns", "exec", ns.tool, FINDER_PROBE});
    ASSERT_TRUE(probe.Started());
    const std::string found = probe.ReadUntil("done\n", 10000);
    // The whole output is compared, so a camera reported twice, or a second address, fails the
    // test too.
    EXPECT_EQ("found 10.213.0.2:" + httpPort + "\ndone\n", found);
    EXPECT_EQ(0, probe.Wait(5000));
}

}  // namespace
