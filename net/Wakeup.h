#pragma once
// A wake-up for blocking network waits: once signalled, every wait that polls its descriptor
// together with a socket (TWSocket with this wake-up, the discovery wait) returns at once, so a
// worker asked to stop does not sit out a connect, send or read time-out first.
class TWakeup {
  public:
    TWakeup();
    ~TWakeup();
    TWakeup(const TWakeup&) = delete;
    TWakeup& operator=(const TWakeup&) = delete;

    // Safe from any thread and from a signal handler. Stays signalled until Reset.
    void Signal();
    void Reset();
    bool Signalled() const;
    // The descriptor to poll for POLLIN; -1 when none could be made (then nothing wakes).
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};
