#pragma once
// A raw TCP peer on 127.0.0.1 for the camera client's tests: it accepts one connection per
// script, records the request head, answers the script's bytes (at once, or dripping in pieces)
// and then closes or holds the connection open until it is destroyed.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace camtest {

struct Script {
    std::string answer;
    bool keepOpen = false;  // hold the connection open after the answer
    // Sent after answer, one by one, until the client has gone: before each, beforePiece(its
    // index) runs (to move a fake clock, say); after each, a real pause of pauseMs.
    std::vector<std::string> pieces = {};
    int pauseMs = 0;
    std::function<void(size_t)> beforePiece = {};
};

// text as one-byte pieces.
std::vector<std::string> Bytes(const std::string& text);

class FakeServer {
  public:
    explicit FakeServer(std::vector<Script> scripts);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int Port() const { return port_; }
    // The request bytes of each accepted connection, in order.
    std::vector<std::string> Requests();

  private:
    void Run();

    std::vector<Script> scripts_;
    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections (bound once, then released).
int RefusingPort();

// A listener on 127.0.0.1 whose backlog is full of connections it never accepts, so that a
// further connection attempt gets no answer at all.
class FullBacklogListener {
  public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    int Port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// "127.0.0.1:<port>" for SetTarget.
std::string Loopback(int port);

}  // namespace camtest
