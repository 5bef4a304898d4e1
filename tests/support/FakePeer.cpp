#include "support/FakePeer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/TestSupport.h"

namespace testsupport {

namespace {

// Idle waits look at the stop flag this often.
constexpr int kPollMs = 20;

int BoundSocket(int type, int receiveBuffer) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (receiveBuffer > 0) {
        // Set before listen because accepted sockets inherit the buffer size from the listener.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    // Port 0 lets the kernel pick a free port, which LocalPort then reads back.
    sockaddr_in a = LoopbackAddress(0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// False once the client has gone.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// The Content-Length of a request head, 0 without one.
size_t ContentLength(const std::string& data, size_t headEnd) {
    const size_t at = data.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". A missing header gives npos, which is not below
    // headEnd, and a match inside the body is ignored too.
    return at < headEnd ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
}

}  // namespace

FakePeer::FakePeer(std::vector<Script> scripts, Options options) : scripts_(std::move(scripts)) {
    Listen(8, options);
    Start();
}

FakePeer::FakePeer(Chooser choose, Options options) : choose_(std::move(choose)) {
    Listen(16, options);
    Start();
}

FakePeer::FakePeer(Silent mode, Options options) {
    if (mode == Silent::Refuse) {
        // Bound but not listening: connections are refused while the port stays reserved for this
        // object.
        listener_ = BoundSocket(SOCK_STREAM, options.receiveBuffer);
        port_ = LocalPort(listener_);
        return;
    }
    Listen(mode == Silent::FullBacklog ? 0 : 8, options);
    if (mode != Silent::FullBacklog) return;
    // Backlog 0 still queues a connection: fill the queue until an attempt stays unanswered.
    const sockaddr_in a = LoopbackAddress(port_);
    for (int i = 0; i < 8 && !full_; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        fillers_.push_back(fd);
        pollfd p{fd, POLLOUT, 0};
        // No event within 100 ms means the connection attempt got no answer, so the queue is full.
        // The sockets stay open in fillers_ to hold their places until destruction.
        full_ = poll(&p, 1, 100) == 0;
    }
}

FakePeer::~FakePeer() {
    {
        // stop_ is set under the lock so that a handler between testing its condition and going to
        // sleep cannot miss the notification.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    changed_.notify_all();
    // The acceptor goes first, since it is the thread that adds to handlers_; after this join the
    // list no longer changes.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : handlers_) t.join();
    for (int fd : fillers_) close(fd);
    if (listener_ >= 0) close(listener_);
}

void FakePeer::Listen(int backlog, const Options& options) {
    listener_ = BoundSocket(SOCK_STREAM, options.receiveBuffer);
    if (listener_ < 0 || listen(listener_, backlog) != 0) {
        ADD_FAILURE_AT(__FILE__, __LINE__) << "the fake peer cannot listen on 127.0.0.1";
        return;
    }
    port_ = LocalPort(listener_);
}

void FakePeer::Start() {
    if (listener_ >= 0) acceptor_ = std::thread([this] { AcceptLoop(); });
}

std::string FakePeer::Address() const {
    return Loopback(port_);
}

std::vector<std::string> FakePeer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> requests;
    for (const Record& r : records_) requests.push_back(r.bytes);
    return requests;
}

std::optional<std::string> FakePeer::Received(size_t connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empty until the connection has ended, unlike Requests, which also shows unfinished ones.
    if (connection >= records_.size() || !records_[connection].ended) return std::nullopt;
    return records_[connection].bytes;
}

void FakePeer::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
    }
    changed_.notify_all();
}

int FakePeer::Accept(int ms) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    // The caller owns the returned descriptor and has to close it.
    return accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

void FakePeer::AcceptLoop() {
    // With a list of scripts the loop ends after one connection per script; with a chooser it runs
    // until stopped.
    while (!stop_.load() && (choose_ || static_cast<size_t>(accepted_.load()) < scripts_.size())) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        size_t index;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Connections are numbered in the order of acceptance, so the index picks both the
            // record and the script.
            index = records_.size();
            records_.emplace_back();
        }
        ++accepted_;
        handlers_.emplace_back([this, fd, index] { Serve(fd, index); });
    }
}

bool FakePeer::ReadMore(int fd, std::string& data) {
    char buffer[65536];
    while (!stop_.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        return true;
    }
    return false;
}

void FakePeer::Publish(size_t index, const std::string& data, bool ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[index].bytes = data;
    records_[index].ended = ended;
}

// Returns whether the peer is stopping, not whether ready came true. A negative ms waits without
// limit.
bool FakePeer::WaitUnlessStopped(const std::function<bool()>& ready, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] { return stop_.load() || ready(); };
    if (ms < 0) {
        changed_.wait(lock, done);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(ms), done);
    }
    return stop_.load();
}

void FakePeer::Serve(int fd, size_t index) {
    std::string data;
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, data)) {
            close(fd);
            Publish(index, data, true);
            return;
        }
    }
    headEnd += 4;
    // Published before the script runs, so a test can see the request while the answer is still
    // held back by waitForResume.
    Publish(index, data, false);
    const Script script = choose_ ? choose_(data.substr(0, headEnd)) : scripts_[index];

    bool open = true;
    if (script.waitForResume) open = !WaitUnlessStopped([this] { return resumed_; });
    if (open && script.readBody) {
        const size_t length = ContentLength(data, headEnd);
        // Body bytes that arrived together with the head already count. With headEnd 100, 130
        // bytes read and a length of 50, 20 more are awaited.
        while (open && data.size() - headEnd < length) {
            if (script.resetAfterBody >= 0 &&
                data.size() - headEnd >= static_cast<size_t>(script.resetAfterBody)) {
                // Lingering for zero seconds makes the close below send a reset instead of an
                // orderly end.
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            open = ReadMore(fd, data);
        }
    }
    if (open && !(script.readBody && script.resetAfterBody >= 0)) {
        open = SendAll(fd, script.answer);
        for (size_t i = 0; open && i < script.pieces.size(); ++i) {
            if (script.beforePiece) script.beforePiece(i);
            open = SendAll(fd, script.pieces[i]);
            // A condition that is never true turns the wait into a pause that the destructor can
            // cut short.
            if (WaitUnlessStopped([] { return false; }, script.pauseMs)) break;
        }
        if (script.readToEnd) {
            // Closing only the sending side shows the client the end of the answer, while what it
            // still sends is read into data until it closes.
            shutdown(fd, SHUT_WR);
            while (ReadMore(fd, data)) {
            }
        }
        if (script.keepOpen) WaitUnlessStopped([] { return false; });
    }
    close(fd);
    // Published after the close, so once Received returns a value the peer's socket is already
    // closed.
    Publish(index, data, true);
}

std::string Loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

uint16_t FreePort() {
    const int fd = BoundSocket(SOCK_STREAM, 0);
    if (fd < 0) return 0;
    const uint16_t port = LocalPort(fd);
    // Closed before returning, so that the caller's own server can bind the port.
    close(fd);
    return port;
}

bool AcceptsConnections(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const sockaddr_in a = LoopbackAddress(port);
    // The kernel completes the connection for a listening socket, so this succeeds even before the
    // server calls accept.
    const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

std::vector<std::string> BytePieces(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
}

}  // namespace testsupport
