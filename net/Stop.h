#pragma once
// One way to ask work to stop: a StopSource, owned by whoever may ask (a worker thread, the
// fleet runner, the command line's Ctrl-C), and StopToken views of it handed to every object
// that waits. A token answers "requested?" between steps and gives a descriptor (an eventfd)
// that every network wait polls together with its socket, so a stop ends a connect, send, read
// or discovery wait at once instead of after its time-out.
#include <atomic>

class StopToken {
  public:
    // A token that never stops.
    StopToken() = default;

    bool StopRequested() const {
        return flag_ != nullptr && flag_->load(std::memory_order_acquire);
    }
    // Readable once a stop has been requested; -1 for a token that never stops (or when no
    // descriptor could be made, then only StopRequested tells).
    int Fd() const { return fd_; }
    // False for a token that never stops: its waits need no way out.
    bool CanStop() const { return flag_ != nullptr; }

  private:
    friend class StopSource;
    StopToken(const std::atomic<bool>* flag, int fd) : flag_(flag), fd_(fd) {}

    const std::atomic<bool>* flag_ = nullptr;
    int fd_ = -1;
};

class StopSource {
  public:
    StopSource();
    ~StopSource();
    StopSource(const StopSource&) = delete;
    StopSource& operator=(const StopSource&) = delete;

    // Safe from any thread and from a signal handler. A stop stays requested.
    void RequestStop();
    bool StopRequested() const { return requested_.load(std::memory_order_acquire); }
    // Valid while the source lives.
    StopToken Token() const { return StopToken(&requested_, fd_); }

  private:
    std::atomic<bool> requested_{false};
    int fd_ = -1;
};
