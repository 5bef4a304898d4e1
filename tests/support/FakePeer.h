#pragma once
// A raw TCP peer on 127.0.0.1 for the tests of the clients. Scripted, it serves each connection on
// a thread of its own: it reads the request head (up to its empty line), records every byte it
// reads, and answers as the connection's script says. Silent, it refuses connections, never
// accepts them, or keeps its backlog full so that a connection attempt gets no answer at all.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the peer does on one connection once the request head has come.
struct Script {
    std::string answer;     // sent at once
    bool keepOpen = false;  // hold the connection open after the answer until the peer goes
    // Sent after answer, one by one, until the client has gone: before each, beforePiece(its
    // index) runs (to move a fake clock, say); after each, a real pause of pauseMs.
    std::vector<std::string> pieces = {};
    int pauseMs = 0;
    std::function<void(size_t)> beforePiece = {};
    // Read the request body up to its Content-Length before answering.
    bool readBody = false;
    // With readBody, >= 0: reset the connection once this much body has come, and never answer.
    long resetAfterBody = -1;
    // After the head, read nothing more until Resume().
    bool waitForResume = false;
    // After the answer, close the sending side and record what the client still sends, until it
    // closes.
    bool readToEnd = false;
};

struct FakePeerOptions {
    int receiveBuffer = 0;  // SO_RCVBUF of the accepted connections, 0: the default
};

class FakePeer {
  public:
    enum class Silent {
        Refuse,       // bound but not listening: connections are refused
        NeverAccept,  // listening, accepting nothing itself: connections complete and what they
                      // send piles up unread (the test may take one with Accept)
        FullBacklog,  // listening, its queue full of connections of its own: a further attempt
                      // gets no answer at all, without a packet leaving the machine
    };
    using Options = FakePeerOptions;
    using Chooser = std::function<Script(const std::string& head)>;

    // The i-th connection plays scripts[i]; any later one waits unaccepted.
    explicit FakePeer(std::vector<Script> scripts, Options options = {});
    // Every connection plays the script chosen by its request head.
    explicit FakePeer(Chooser choose, Options options = {});
    explicit FakePeer(Silent mode, Options options = {});
    ~FakePeer();
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    uint16_t Port() const { return port_; }
    // "127.0.0.1:<port>", as the tool takes a camera's address.
    std::string Address() const;
    // Connections accepted so far.
    int Connections() const { return accepted_.load(); }
    // What each accepted connection has brought so far (its head once that is in), in order.
    std::vector<std::string> Requests();
    // Everything the connection brought, once the peer has closed it; nothing before.
    std::optional<std::string> Received(size_t connection);
    // Lets connections held by waitForResume go on.
    void Resume();

    // NeverAccept: the next connection within ms, for the test to drive and close; -1 if none.
    int Accept(int ms = 2000);
    // FullBacklog: whether a further connection attempt was seen to stay unanswered.
    bool Full() const { return full_; }

  private:
    struct Record {
        std::string bytes;
        bool ended = false;
    };
    void Listen(int backlog, const Options& options);
    void Start();
    void AcceptLoop();
    void Serve(int fd, size_t index);
    bool ReadMore(int fd, std::string& data);
    void Publish(size_t index, const std::string& data, bool ended);
    // Waits until ready() or the peer stops (or ms pass, when ms >= 0); true when stopping.
    bool WaitUnlessStopped(const std::function<bool()>& ready, int ms = -1);

    int listener_ = -1;
    uint16_t port_ = 0;
    std::vector<Script> scripts_;
    Chooser choose_;
    bool full_ = false;
    std::vector<int> fillers_;

    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    std::vector<std::thread> handlers_;  // touched by the acceptor thread only until it is joined
    std::mutex mutex_;
    std::condition_variable changed_;
    bool resumed_ = false;
    std::vector<Record> records_;
};

// "127.0.0.1:<port>".
std::string Loopback(int port);
// A port on 127.0.0.1 that was free a moment ago (bound, then released): nothing listens there.
uint16_t FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool AcceptsConnections(uint16_t port);
// text as one-byte pieces, for a dripping Script.
std::vector<std::string> BytePieces(const std::string& text);

}  // namespace testsupport
