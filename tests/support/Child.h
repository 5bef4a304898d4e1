#pragma once
// A program run as a child process: arguments, extra environment, text on its standard input,
// its standard output and error captured. Killed and reaped on destruction, killed when the test
// process is interrupted (support/Interrupt.h).
#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/Interrupt.h"

namespace testsupport {

class Child {
  public:
    struct Options {
        // NAME=VALUE entries added to (or replacing in) the test's environment.
        std::vector<std::string> Environment = {};
        // Names removed from the environment, also from Environment above. "PREFIX_*" removes
        // every name of the test's own environment that begins with PREFIX_.
        std::vector<std::string> Unset = {};
        // Written to the child's standard input, which is then closed.
        std::string Input = {};
        // Not empty: standard output and error go to this file instead of being captured, for a
        // server that runs long and writes a log nobody reads meanwhile.
        std::string OutputFile = {};
    };

    Child(const std::vector<std::string>& args, const Options& options);
    explicit Child(const std::vector<std::string>& args) : Child(args, Options{}) {}
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Reads until standard output (or error, with fromError) holds text, the child closes it,
    // or ms pass (real time). True when the text came.
    bool WaitForOutput(const std::string& text, int ms, bool fromError = false);
    // The next line of standard output not taken yet, without its newline; empty when no whole
    // line comes within ms.
    std::string ReadLine(int ms);
    // Sends a signal.
    void Signal(int signal);
    // Waits up to ms for the child to end, reading its output meanwhile. Returns its exit
    // status (128 + the signal for a killed child), or -1 when it has not ended.
    int Wait(int ms);

    const std::string& Output() const { return out_; }
    const std::string& Error() const { return err_; }
    // The ended child's own resource use (wait4); zeros until Wait has seen it end. Its
    // ru_maxrss is at least this process's peak resident size when it was started (the child
    // shares this process's memory until it executes the program).
    const rusage& Usage() const { return usage_; }

  private:
    // Reads what is ready on the pipes, waiting up to ms.
    void Pump(int ms);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
    size_t lineAt_ = 0;  // where ReadLine goes on
    int status_ = -1;
    rusage usage_{};
    OnInterrupt undo_;  // kills the child should the test process be interrupted
};

}  // namespace testsupport
