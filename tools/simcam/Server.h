#pragma once
// The camera's state and threads, shared by the lifecycle (Server.cpp) and the request handlers
// (Cgi.cpp).
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/simcam/Discovery.h"
#include "tools/simcam/HttpText.h"
#include "tools/simcam/SimCamera.h"
#include "tools/simcam/Tls.h"

namespace simcam {

struct SimCamera::Impl {
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // What is asked of the listener.
    enum class Down { No, ForGood, Restart };
    using SteadyClock = std::chrono::steady_clock;

    explicit Impl(Config c) : config(std::move(c)) {}

    mutable std::mutex mu;  // guards config, stats, the finish counts, upgradePending
    mutable std::condition_variable changed;
    Config config;
    Stats stats;
    int finishAnswered = 0;
    // Finish queries that met the script (made after an upload), for RefuseFirstFinish.
    int finishScripted = 0;
    // An upload came since Start: finish queries follow the script. Before one, a client
    // checking its account takes no script value.
    bool uploadSeen = false;
    bool upgradePending = false;  // an upload was accepted: a successful finish restarts
    // The accepted package's install, under mu: set with upgradePending (or instead of it when
    // the camera refuses the package), taken when the install finishes.
    struct Install {
        bool pending = false;  // finishes with the next successful finish answer
        std::string version;   // ProdBuild it brings; empty: no header, as before
        // Not None: finish answers report failure until the next upload.
        InstallRefusal refusal = InstallRefusal::None;
        std::string reason;  // why, the finish answers' error line
    };
    Install install;
    // What becomes of a package whose first bytes are `head`, on a camera configured so.
    static Install JudgePackage(const Config& c, std::string_view head);
    // A return to the old version (Config.RevertAfterMs), under mu.
    bool revertArmed = false;
    std::string revertTo;
    std::chrono::steady_clock::time_point revertAt;
    struct NonceUse {
        uint32_t lastCount = 0;
        int uses = 0;
    };
    std::map<std::string, NonceUse> nonces;  // Digest nonces issued, under mu

    std::atomic<bool> running{false};
    int wakeRead = -1;  // readable once Stop has begun
    int wakeWrite = -1;
    DiscoveryResponder responder;  // the camera's own; a fleet camera uses a shared one
    // Only the accept thread (and Start and Stop) change listenFd, under listenMu.
    std::mutex listenMu;
    int listenFd = -1;
    Down down = Down::No;
    RestartMode restartMode = RestartMode::Off;
    SteadyClock::time_point restartAt;
    sockaddr_in listenAddr{};  // where the listener binds again after a restart
    std::atomic<uint16_t> httpPort{0};
    std::atomic<uint16_t> discoveryPort{0};
    std::thread acceptThread;
    std::mutex connMu;
    std::list<std::unique_ptr<Connection>> connections;
    // HTTPS on the web port when Config.TlsCert is set; made by the first Start.
    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> tls{nullptr, FreeTlsContext};

    Config Snapshot() const {
        std::lock_guard<std::mutex> lock(mu);
        return config;
    }
    template <typename F>
    void UpdateStats(F f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            f(stats);
        }
        changed.notify_all();
    }
    void Log(const Config& c, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
    // 1 when fd is ready for events, 0 after timeoutMs (-1: no limit), -1 once Stop has begun.
    int Wait(int fd, short events, int timeoutMs) const;
    bool SendAll(int fd, std::string_view data) const;
    // Reads and drops input until the peer closes, Stop, or limitMs (-1: no limit) pass.
    void DrainUntilClosed(int fd, int limitMs) const;
    // Ends our side and lets the peer read everything before the socket goes (a close with
    // unread input would reset the connection and could destroy the answer in flight).
    void CloseGently(int fd) const;
    // Stops accepting connections at once and for good; the accept thread closes the socket.
    void StopListening();
    // Refuses connections at once; the accept thread opens the listener again when it is time.
    void BeginRestart(const Config& c);

    // Under mu: takes `version` as ProdBuild for a finished install (lists it, arms the return
    // to the old one).
    void TakeVersionLocked(const std::string& version);
    // Returns to the old version if that is due; ms until it is (-1: none armed).
    int RevertIfDue();

    bool Start(bool ownDiscovery);
    void Stop();
    std::vector<std::string> AnswerDiscovery(std::string_view datagram, const std::string& from);
    void AcceptLoop();
    // Counts an accepted connection; resets and closes it if it is one of the first
    // Config.RefuseFirst (then true).
    bool RefuseAccepted(int fd, const std::string& peer);
    // Waits out a restart and opens the listener again; false if it stays down.
    bool ComeBack(RestartMode mode, SteadyClock::time_point at);
    // The web side: one request per connection (Cgi.cpp).
    void Serve(int fd, std::string peer);
    // The same behind TLS (Config.TlsCert): Serve on one end of a socket pair, TLS relayed to
    // the other.
    void ServeTls(int fd, const std::string& peer);
    void HandleGet(int fd, const Request& r, const std::string& peer);
    void HandleFinish(int fd, const Request& r, const std::string& peer);
    void HandleUpload(int fd, const Request& r, const std::string& peer, std::span<char> buf,
                      size_t bodyStart, size_t have);
    // Whether the request's credentials are user:password under c.Auth (an empty user takes
    // anyone); stale tells a used-up nonce. Counts the nonce's use.
    bool Admit(const Config& c, const Request& r, const std::string& user,
               const std::string& password, bool& stale);
    // The 401 answer for c.Auth, with fresh Digest challenges.
    std::string Unauthorized(const Config& c, bool stale);
    // Sends a GET answer under the current HttpMode, then closes or keeps the connection.
    void AnswerGet(int fd, const Config& c, std::string_view body);
};

}  // namespace simcam
