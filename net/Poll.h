#pragma once
// The one wait on a descriptor that a stop can end: every socket wait in net/ goes through it.
#include <cstdint>

namespace net {

// Waits for events on fd for waitUs microseconds (negative: without limit) and returns the
// revents, 0 on time-out, -1 on error or when wakeFd (if not -1) becomes readable (errno
// ECANCELED). A signal does not cut the wait short: it resumes for what is left of it. The
// remainder is measured in real time because the kernel waits in real time, whatever clock
// the rest of the program is given.
int PollFor(int fd, short events, int64_t waitUs, int wakeFd);

}  // namespace net
