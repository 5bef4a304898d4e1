#pragma once
// OpenSSL writes to sockets without MSG_NOSIGNAL: a peer gone away would raise SIGPIPE and end
// the process. NoSigpipe blocks it for the calling thread while it lives; one raised meanwhile is
// taken back, unless it was pending before.
#include <pthread.h>
#include <signal.h>

#include <ctime>

namespace platform {

class NoSigpipe {
  public:
    NoSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    }
    ~NoSigpipe() {
        if (!wasPending_) {
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            const timespec none{};
            while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t old_{};
    bool wasPending_ = false;
};

}  // namespace platform
