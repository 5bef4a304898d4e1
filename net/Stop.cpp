/*
 * Signals a stop through an atomic flag and an eventfd. The flag is set before the write, so a
 * waiter woken by the descriptor already finds the stop requested.
 */
#include "net/Stop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop runs in signal handlers");

StopSource::StopSource() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSource::~StopSource() {
    if (fd_ >= 0) close(fd_);
}

void StopSource::RequestStop() {
    requested_.store(true, std::memory_order_release);
    if (fd_ < 0) return;
    const uint64_t one = 1;
    // A full counter is readable already.
    const ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
}
