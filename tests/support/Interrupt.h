#pragma once
// What a test made outside its process (child processes, temporary folders, shared memory
// segments, network namespaces) is undone by its owner on every normal path. When the test
// process is ended by SIGINT, SIGTERM or SIGHUP instead (Ctrl-C, a terminated run), a handler
// undoes whatever is still registered here, then ends the process by the same signal. The
// handler is installed for the signals whose action is still the default one, and acts only in
// the process that registered (not in a forked child).
#include <sys/types.h>

#include <string>

namespace testsupport {

class OnInterrupt {
  public:
    // Nothing to undo.
    OnInterrupt() = default;
    // Kills the process.
    static OnInterrupt Kill(pid_t pid);
    // Removes the file, or the folder with everything in it.
    static OnInterrupt Remove(const std::string& path);
    // Removes every entry of folder whose name begins with prefix.
    static OnInterrupt RemoveMatching(const std::string& folder, const std::string& prefix);
    // Removes the named network namespace (as "ip netns del" does).
    static OnInterrupt DeleteNamespace(const std::string& name);

    // Forgets the action: its owner has undone it.
    ~OnInterrupt() { Forget(); }
    void Forget();

    OnInterrupt(OnInterrupt&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    OnInterrupt& operator=(OnInterrupt&& other) noexcept;
    OnInterrupt(const OnInterrupt&) = delete;
    OnInterrupt& operator=(const OnInterrupt&) = delete;

  private:
    explicit OnInterrupt(int slot) : slot_(slot) {}
    int slot_ = -1;  // -1: nothing registered (also when every slot was taken)
};

}  // namespace testsupport
