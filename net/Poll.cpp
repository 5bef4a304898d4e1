/*
 * Waits in ppoll on a descriptor and an optional wake descriptor, against a deadline fixed on
 * entry. After a signal the loop waits again for what is left.
 */
#include "net/Poll.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace net {

int PollFor(int fd, short events, int64_t wait, int wakeFd) {
    // Bounded (about 31 years) so that the deadline cannot overflow.
    constexpr int64_t kLongestWait = 1'000'000'000'000'000;
    if (wait > kLongestWait) wait = kLongestWait;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::microseconds(wait < 0 ? 0 : wait);
    for (;;) {
        pollfd pfd[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
        timespec ts{};
        timespec* limit = nullptr;
        if (wait >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            // A deadline already passed becomes 0, so ppoll still looks once.
            const int64_t ns = left.count() > 0 ? left.count() : 0;
            ts.tv_sec = static_cast<time_t>(ns / 1000000000);
            ts.tv_nsec = static_cast<long>(ns % 1000000000);
            limit = &ts;
        }
        const int rc = ppoll(pfd, wakeFd >= 0 ? 2 : 1, limit, nullptr);
        // Checked first, so a stop wins over a ready fd. Without a wakeFd the second entry is not
        // polled and its revents stays 0.
        if (rc > 0 && pfd[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        if (rc > 0) return pfd[0].revents;
        if (rc == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

}  // namespace net
