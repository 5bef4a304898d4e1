/*
 * Plays scripted TCP peers on loopback for client tests. The FakeServer constructor binds, listens
 * and learns its port before it starts the thread, so a client may connect as soon as the object
 * exists. Run then serves the scripts in order, one connection at a time. mutex_ guards both the
 * recorded requests and stop_, and the destructor sets stop_ and signals stopped_ to cut short a
 * pause or a held connection before it joins. RefusingPort and FullBacklogListener use the same
 * socket helpers for peers that do not serve at all.
 */
#include "FakeServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/TestSupport.h"

namespace camtest {

namespace {

// Port 0 lets the system pick a free port, which LocalPort then reads back. The caller owns the
// returned descriptor; on a failed bind it is closed before the throw.
int BindLoopback(int port, int type) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = testsupport::LoopbackAddress(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("bind");
    }
    return fd;
}

// False once the client has gone.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a client that has closed would raise SIGPIPE and end
        // the whole test process instead of returning an error.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

int LocalPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

FakeServer::FakeServer(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = BindLoopback(0, SOCK_STREAM);
    listen(listener_, 8);
    port_ = LocalPort(listener_);
    thread_ = std::thread([this] { Run(); });
}

FakeServer::~FakeServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    stopped_.notify_all();
    shutdown(listener_, SHUT_RDWR);  // wakes a pending accept
    thread_.join();
    close(listener_);
}

std::vector<std::string> FakeServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeServer::Run() {
    for (const Script& script : scripts_) {
        pollfd p{listener_, POLLIN, 0};
        // If no client comes within 30 s the thread ends, and the remaining scripts are not
        // served.
        if (poll(&p, 1, 30000) <= 0) return;
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;

        // The client's request is a head only: read up to its empty line.
        std::string request;
        char chunk[512];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd r{fd, POLLIN, 0};
            // A client that is silent for 10 s or closes early ends the read; whatever arrived is
            // still recorded, even an empty string.
            if (poll(&r, 1, 10000) <= 0) break;
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }

        bool open = SendAll(fd, script.answer);
        for (size_t i = 0; open && i < script.pieces.size(); ++i) {
            if (script.beforePiece) script.beforePiece(i);
            open = SendAll(fd, script.pieces[i]);
            std::unique_lock<std::mutex> lock(mutex_);
            // True only when stop_ is set, so an ordinary timeout goes on to the next piece. The
            // break leaves just this loop: a keepOpen wait below then returns at once, and the
            // connection is still closed.
            if (stopped_.wait_for(lock, std::chrono::milliseconds(script.pauseMs),
                                  [this] { return stop_; })) {
                break;
            }
        }
        if (script.keepOpen) {
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait(lock, [this] { return stop_; });
        }
        close(fd);
    }
}

int RefusingPort() {
    int fd = BindLoopback(0, SOCK_STREAM);
    int port = LocalPort(fd);
    close(fd);
    return port;
}

FullBacklogListener::FullBacklogListener() {
    listener_ = BindLoopback(0, SOCK_STREAM);
    listen(listener_, 0);
    port_ = LocalPort(listener_);
    sockaddr_in addr = testsupport::LoopbackAddress(static_cast<uint16_t>(port_));
    // Backlog 0 still queues one connection; a few more attempts keep the queue full.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because a connect that finds the queue full would otherwise hang here.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        fillers_.push_back(fd);
    }
    usleep(50000);  // let the handshakes that can complete do so
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) close(fd);
    close(listener_);
}

std::vector<std::string> Bytes(const std::string& text) {
    std::vector<std::string> pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
}

std::string Loopback(int port) {
    return "127.0.0.1:" + std::to_string(port);
}

}  // namespace camtest
