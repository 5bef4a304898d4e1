#include "net/Lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace net {
namespace {

// One lookup's result, shared by the thread that looks up and the side that waits: whichever
// lets go last frees it, so a waiter that stopped leaves the thread nothing freed to write to.
// The descriptor is closed by the waiter once the result is in, or by the thread when the
// waiter left before it: a finished lookup holds no descriptor after LookUp returns.
struct Pending {
    explicit Pending(std::string h) : host(std::move(h)) {}
    ~Pending() {
        if (doneFd >= 0) close(doneFd);
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    const std::string host;
    std::mutex mu;
    // Readable once the result is in; -1 once closed. Under mu, as are the rest.
    int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    bool done = false;
    bool abandoned = false;  // the waiter is gone
    bool found = false;
    std::string address;
    std::string error;
};

void CloseDone(Pending& pending) {
    if (pending.doneFd >= 0) close(pending.doneFd);
    pending.doneFd = -1;
}

void Run(const std::shared_ptr<Pending>& pending) {
    std::string address;
    std::string error;
    const bool found = FirstIPv4(pending->host.c_str(), address, error);
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->found = found;
    pending->address = std::move(address);
    pending->error = std::move(error);
    pending->done = true;
    if (pending->abandoned) {
        CloseDone(*pending);
    } else if (pending->doneFd >= 0) {
        const uint64_t one = 1;
        const ssize_t written = write(pending->doneFd, &one, sizeof one);
        (void)written;
    }
}

// Waits for the lookup or the stop, whichever comes first; true for the lookup. Without a
// descriptor on either side the flags are looked at every 20 ms.
bool WaitDone(Pending& pending, const StopToken& stop) {
    int doneFd;
    {
        std::lock_guard<std::mutex> lock(pending.mu);
        doneFd = pending.doneFd;  // only the waiter closes it while it waits
    }
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(pending.mu);
            if (pending.done) return true;
        }
        if (stop.StopRequested()) return false;
        pollfd pfd[2] = {{doneFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
        const bool both = doneFd >= 0 && stop.Fd() >= 0;
        const int rc = poll(pfd, 2, both ? -1 : 20);
        if (rc < 0 && errno != EINTR) poll(nullptr, 0, 20);
    }
}

}  // namespace

bool DottedIPv4(const char* text, std::string& dotted) {
    in_addr address{};
    if (inet_aton(text, &address) == 0) return false;
    char form[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, form, sizeof form);
    dotted = form;
    return true;
}

bool FirstIPv4(const char* host, std::string& address, std::string& error) {
    const char* scheme = std::strstr(host, "://");
    const char* name = scheme != nullptr ? scheme + 3 : host;
    hostent entry{};
    hostent* found = nullptr;
    int failure = 0;
    std::vector<char> work(1024);
    int rc;
    while ((rc = gethostbyname_r(name, &entry, work.data(), work.size(), &found, &failure)) ==
               ERANGE &&
           work.size() < 65536) {
        work.resize(work.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        error = rc == ERANGE ? std::strerror(rc) : hstrerror(failure);
        return false;
    }
    if (found->h_addrtype != AF_INET || found->h_addr_list[0] == nullptr) {
        error = "No IPv4 address";
        return false;
    }
    in_addr first{};
    std::memcpy(&first, found->h_addr_list[0], sizeof first);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &first, text, sizeof text);
    address = text;
    return true;
}

LookupEnd LookUp(const char* host, StopToken stop, std::string& address, std::string& error) {
    if (stop.StopRequested()) return LookupEnd::Stopped;
    if (!stop.CanStop()) {
        return FirstIPv4(host, address, error) ? LookupEnd::Found : LookupEnd::Failed;
    }
    auto pending = std::make_shared<Pending>(host);
    try {
        std::thread([pending] { Run(pending); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lookup the way it always could be done, unstoppable.
        return FirstIPv4(host, address, error) ? LookupEnd::Found : LookupEnd::Failed;
    }
    const bool done = WaitDone(*pending, stop);
    std::lock_guard<std::mutex> lock(pending->mu);
    if (!done && !pending->done) {
        pending->abandoned = true;
        return LookupEnd::Stopped;
    }
    CloseDone(*pending);
    if (!done) return LookupEnd::Stopped;
    if (!pending->found) {
        error = pending->error;
        return LookupEnd::Failed;
    }
    address = pending->address;
    return LookupEnd::Found;
}

}  // namespace net
