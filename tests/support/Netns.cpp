#include "support/Netns.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/Child.h"
#include "support/TestSupport.h"

namespace testsupport {
namespace {

// Runs command (words split at spaces, no shell); returns its exit status and, in output, what
// it printed on both streams.
int Run(const std::string& command, std::string& output) {
    std::vector<std::string> args;
    for (size_t at = 0; at < command.size();) {
        const size_t end = std::min(command.find(' ', at), command.size());
        if (end > at) args.push_back(command.substr(at, end - at));
        at = end + 1;
    }
    Child child(args);
    const int status = child.Started() ? child.Wait(30000) : -1;
    output = child.Output() + child.Error();
    return status;
}

// Namespaces whose owning process (the pid at the end of the name) is gone.
void RemoveStale(const std::string& prefix) {
    std::string list;
    if (Run("ip netns list", list) != 0) return;
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find('\n', at);
        const std::string line = list.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? list.size() : end + 1;
        const std::string name = line.substr(0, line.find(' '));
        if (name.rfind(prefix + "-", 0) != 0) continue;
        const size_t dash = name.rfind('-');
        const pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
        if (owner > 0 && kill(owner, 0) != 0 && errno == ESRCH) {
            std::string ignored;
            Run("ip netns del " + name, ignored);
        }
    }
}

// Whether / is a mount point of this process's view (in a chroot it often is not, and then
// nothing can be made private or a slave below it).
bool RootIsMountPoint() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        if (field == "/") return true;
    }
    return false;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace

std::string NamespaceSkipReason() {
    if (!IsRoot()) return "needs root to create network namespaces";
    std::string output;
    if (Run("ip -V", output) != 0) return "the ip tool (iproute2) is not installed: " + output;
    // As the tests do: a chroot whose / is not a mount point, or a container without the right,
    // lets some of these steps fail even to root.
    Namespaces probe("twprobe");
    probe.Add("ns");
    if (probe.Error().empty()) return "";
    std::string reason =
        "cannot make and enter a network namespace here (" + Trimmed(probe.Error()) + ")";
    if (!RootIsMountPoint()) reason += "; / is not a mount point here, as in a chroot";
    return reason;
}

std::string NamespaceRefusal(const std::string& step, int error) {
    std::string text = step + ": " + std::strerror(error);
    if (error == EPERM && !IsRoot()) text += "; it needs root";
    if (error == EINVAL && !RootIsMountPoint())
        text += "; / is not a mount point here, as in a chroot";
    return text;
}

Namespaces::Namespaces(const std::string& prefix) : prefix_(prefix) {
    RemoveStale(prefix_);
}

Namespaces::~Namespaces() {
    std::string ignored;
    // Removing a namespace removes the veth ends inside it.
    for (const std::string& name : names_) Run("ip netns del " + name, ignored);
}

void Namespaces::Ip(const std::string& arguments) {
    if (!error_.empty()) return;
    std::string output;
    if (Run("ip " + arguments, output) != 0) error_ = "ip " + arguments + ": " + output;
}

std::string Namespaces::Add(const std::string& name) {
    const std::string full = prefix_ + "-" + name + "-" + std::to_string(getpid());
    Ip("netns add " + full);
    if (error_.empty()) {
        names_.push_back(full);
        undo_.push_back(OnInterrupt::DeleteNamespace(full));
    }
    Ip("-n " + full + " link set lo up");
    return full;
}

void Namespaces::Link(const std::string& nsA, const std::string& addressA, const std::string& nsB,
                      const std::string& addressB, std::string* ifA, std::string* ifB) {
    // Interface names hold at most 15 characters.
    const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(links_++);
    const std::string a = "twa" + id;
    const std::string b = "twb" + id;
    Ip("link add " + a + " netns " + nsA + " type veth peer name " + b + " netns " + nsB);
    Ip("-n " + nsA + " addr add " + addressA + " dev " + a);
    Ip("-n " + nsB + " addr add " + addressB + " dev " + b);
    Ip("-n " + nsA + " link set " + a + " up");
    Ip("-n " + nsB + " link set " + b + " up");
    if (ifA != nullptr) *ifA = a;
    if (ifB != nullptr) *ifB = b;
    // A new link drops what is sent before its carrier is up, which can take a while.
    for (const auto& [ns, link] : {std::pair{nsA, a}, std::pair{nsB, b}}) {
        bool up = false;
        for (int i = 0; i < 300 && error_.empty() && !up; ++i) {
            std::string out;
            Run("ip -n " + ns + " -o link show dev " + link + " up", out);
            up = out.find("state UP") != std::string::npos;
            if (!up) usleep(10000);
        }
        if (!up && error_.empty()) error_ = "link " + link + " in " + ns + " did not come up";
    }
}

}  // namespace testsupport
