#pragma once
// Test hosts in network namespaces of the test's own, joined by veth pairs: packets between
// them never reach the machine's real interfaces. Root only; everything is removed again on
// every path (also when the test process is interrupted), and namespaces left by a killed
// earlier run are removed first.
#include <string>
#include <vector>

#include "support/Interrupt.h"

namespace testsupport {

// Why namespace tests cannot run here, or empty: not root, no ip tool, or a namespace cannot be
// made and entered here (tried: ip netns add, ip -n NAME link set lo up, ip netns del), with
// ip's own message.
std::string NamespaceSkipReason();

// A skip message's account of a namespace step (unshare, mount) that failed with error: the step,
// the error, and its likely cause where one is known ("it needs root", "/ is not a mount point
// here, as in a chroot").
std::string NamespaceRefusal(const std::string& step, int error);

class Namespaces {
  public:
    // prefix names this test's namespaces and links ("twfind" gives "twfind-<name>-<pid>").
    explicit Namespaces(const std::string& prefix);
    ~Namespaces();
    Namespaces(const Namespaces&) = delete;
    Namespaces& operator=(const Namespaces&) = delete;

    // Adds a namespace with its loopback up; returns its full name.
    std::string Add(const std::string& name);
    // Joins two namespaces by a veth pair with the given IPv4 addresses ("10.1.2.3/24") and
    // waits until both ends are up. The interface names are returned through ifA and ifB.
    void Link(const std::string& nsA, const std::string& addressA, const std::string& nsB,
              const std::string& addressB, std::string* ifA = nullptr, std::string* ifB = nullptr);
    // Runs an ip command ("ip -n NS ..."); a failure is kept with ip's own message.
    void Ip(const std::string& arguments);

    // Empty while every step worked; else the failed step and what ip said.
    const std::string& Error() const { return error_; }

  private:
    std::string prefix_;
    std::vector<std::string> names_;
    std::vector<OnInterrupt> undo_;
    int links_ = 0;
    std::string error_;
};

}  // namespace testsupport
