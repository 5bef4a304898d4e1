#pragma once
// What the web servers of the test kit (NginxServer, ApacheServer) share: a folder of their own
// under the temporary folder for configuration, certificates' copies, pid file, locks and logs;
// a free loopback port; the server program run in one process in the foreground as a child
// (support/Child.h), waited for until its port accepts connections, and stopped and reaped when
// the object goes. The child is started through setpriv --pdeathsig KILL when that is
// installed, so that even a test process killed outright (SIGKILL) leaves no server running;
// the folder such a process left is removed at the next start of a server of the same kind.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class Child;
class TempDir;

class LoopbackServer {
  public:
    // kind names the folder (<temporary folder>/tw-<kind>-<pid>-XXXXXX) and the messages.
    explicit LoopbackServer(const std::string& kind);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // False when the folder or a port could not be had; Problem() says why.
    bool Ready() const { return folder_ != nullptr && port_ != 0; }
    const std::filesystem::path& Folder() const;
    uint16_t Port() const { return port_; }

    // Started as root, a server that drops to user nobody reads its files there: the folder is
    // handed to that user. Returns the user's and group's ids ({0, 0} when not root), or
    // nothing (Problem() set) when that fails.
    bool HandToNobody(unsigned& uid, unsigned& gid);

    // Writes a file into the folder (readable by the server's user); false on failure.
    bool Write(const std::string& name, const std::string& content) const;
    // A file of the folder, whole; empty when missing.
    std::string Read(const std::string& name) const;
    // A log a server writes after each answer: read once it has not changed for 200 ms (at
    // most 3 s), so that the lines of the answers a client has just had are in.
    std::string ReadSettled(const std::string& name) const;
    // Its last lines (at most count), joined by " | ", for a skip message.
    std::string Tail(const std::string& name, int count = 4) const;

    // Runs args with output to <folder>/<kind>.out and waits (up to 15 s) until the port
    // accepts connections. An empty string when it does; otherwise why not, with the last lines
    // of the logs named (files of the folder), and the child is gone.
    std::string Run(const std::vector<std::string>& args, const std::vector<std::string>& logs);
    // Ends the server (SIGTERM, then SIGKILL after 3 s) and reaps it. The folder stays.
    void Stop();
    bool Running() const { return child_ != nullptr; }

    const std::string& Problem() const { return problem_; }

    // The full name of program in a folder of PATH, or of extraDirs (colon-separated) after
    // them; empty when it is in none.
    static std::string FindProgram(const std::string& program, const std::string& extraDirs);

  private:
    std::string kind_;
    std::unique_ptr<TempDir> folder_;
    uint16_t port_ = 0;
    std::unique_ptr<Child> child_;
    std::string problem_;
};

}  // namespace testsupport
