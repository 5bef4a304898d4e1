/*
 * Wraps an eventfd counter: Signal adds one, Reset reads it back to zero, and a poll finds the
 * descriptor readable while the counter is above zero.
 */
#include "net/Wakeup.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

TWakeup::TWakeup() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeup::~TWakeup() {
    if (fd_ >= 0) close(fd_);
}

void TWakeup::Signal() {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    // A full counter is signalled already.
    ssize_t written = write(fd_, &one, sizeof one);
    (void)written;
}

void TWakeup::Reset() {
    if (fd_ < 0) return;
    uint64_t value = 0;
    // The descriptor is non-blocking, so resetting an unsignalled counter returns at once.
    ssize_t got = read(fd_, &value, sizeof value);
    (void)got;
}

bool TWakeup::Signalled() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}
