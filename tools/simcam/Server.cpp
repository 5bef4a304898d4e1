// Lifecycle of a camera: sockets, threads, the listener and its restart, discovery answers.
#include "tools/simcam/Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "camera/Version.h"
#include "tools/simcam/Tls.h"

namespace simcam {
namespace {

// Runs one camera from Start to Stop: Start opens the wake pipe, the web listener and the
// discovery responder, and AcceptLoop gives each accepted connection its own thread. Stop writes
// one byte to the pipe, which Wait polls beside its socket, so blocked threads notice and can be
// joined. BeginRestart and StopListening just set `down` and shut the listener down; the accept
// thread closes it, and ComeBack opens a new one on the same port. In these steps mu covers config
// and stats, listenMu covers `down` and the restart fields, and connMu the connection list.
constexpr int kLingerMs = 2000;

// Binds and listens at addr; -1 with errno set and `what` naming the step on failure.
// receiveBuffer > 0 fixes SO_RCVBUF for every accepted connection (no autotuning), as on a camera
// whose kernel holds little of what it has not read yet.
int OpenListener(const sockaddr_in& addr, int receiveBuffer, const char*& what) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        what = "web socket";
        return -1;
    }
    const int one = 1;
    // ComeBack binds the same port again while old connections may still be in TIME_WAIT; without
    // this option that bind could fail.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set on the listening socket before listen, because accepted connections inherit the size
    // from it.
    if (receiveBuffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    what = "web bind";
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        what = "web listen";
        ok = listen(fd, 64) == 0;
    }
    if (!ok) {
        // close may change errno, and the callers print it after this returns.
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sets group.name in the parameter table, adding it if absent.
void SetParameter(Config& c, const std::string& group, const std::string& name,
                  const std::string& value) {
    // Changes the first entry of that name in the first group of that name.
    for (auto& [g, params] : c.Groups) {
        if (g != group) continue;
        for (auto& [n, v] : params) {
            if (n == name) {
                v = value;
                return;
            }
        }
        params.emplace_back(name, value);
        return;
    }
    c.Groups.push_back({group, {{name, value}}});
}

std::string GetParameter(const Config& c, const std::string& group, const std::string& name) {
    for (const auto& [g, params] : c.Groups) {
        if (g != group) continue;
        for (const auto& [n, v] : params) {
            if (n == name) return v;
        }
    }
    return "";
}

}  // namespace

// Takes the configuration as an argument, so a caller can log from a copy after releasing mu. Text
// beyond 511 characters is cut off. Outside text must come in as an argument, not as fmt.
void SimCamera::Impl::Log(const Config& c, const char* fmt, ...) {
    if (!c.LogRequests) return;
    char line[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::fprintf(stderr, "%s: %s\n", c.LogName.c_str(), line);
}

// Returns 1 when fd has an event, 0 on timeout, and -1 on Stop or a poll error. An error or hangup
// on fd also counts as 1, so the caller learns of it from its own send or recv. With a negative fd
// this is a sleep that Stop can cut short.
int SimCamera::Impl::Wait(int fd, short events, int timeoutMs) const {
    pollfd p[2] = {{wakeRead, POLLIN, 0}, {fd, events, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        int r = poll(p, count, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        // The wake pipe is looked at first, so Stop wins over a socket that is ready too. The byte
        // is not read here: it stays in the pipe and wakes the other waiting threads as well.
        if (r < 0 || p[0].revents != 0) return -1;
        return r == 0 ? 0 : 1;
    }
}

bool SimCamera::Impl::SendAll(int fd, std::string_view data) const {
    while (!data.empty()) {
        if (Wait(fd, POLLOUT, -1) <= 0) return false;
        // A writable socket may have room for just part of data, and a blocking send would then
        // hang where the wake pipe can't reach it; MSG_DONTWAIT sends what fits and the loop waits
        // again. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Reads and discards until the peer closes, an error, Stop, or the time limit; a negative limitMs
// means no limit. The deadline is fixed once at the start, so a peer that keeps trickling bytes
// can't extend it.
void SimCamera::Impl::DrainUntilClosed(int fd, int limitMs) const {
    char sink[4096];
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        int wait = -1;
        if (limitMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              SteadyClock::now());
            if (left.count() <= 0) return;
            wait = static_cast<int>(left.count());
        }
        if (Wait(fd, POLLIN, wait) <= 0) return;
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n <= 0) return;
    }
}

// Closing a socket with unread input makes TCP send a reset, which can destroy a response the
// client has not read yet. So this ends the sending side first and takes in what still comes, for
// up to kLingerMs. The caller still has to close fd.
void SimCamera::Impl::CloseGently(int fd) const {
    shutdown(fd, SHUT_WR);
    DrainUntilClosed(fd, kLingerMs);
}

// The descriptor is shut down but left open: the accept thread may be polling it, and a closed
// number could be reused by another socket. `down` is set first, so the woken loop finds the
// reason. Connections already accepted go on.
void SimCamera::Impl::StopListening() {
    std::lock_guard<std::mutex> lock(listenMu);
    down = Down::ForGood;
    if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
}

void SimCamera::Impl::BeginRestart(const Config& c) {
    {
        std::lock_guard<std::mutex> lock(listenMu);
        // A request during a restart, after StopListening or without a listener does nothing, so a
        // second call neither extends the downtime nor counts in Restarts.
        if (down != Down::No || listenFd < 0) return;
        down = Down::Restart;
        restartMode = c.Restart;
        restartAt = SteadyClock::now() + std::chrono::milliseconds(c.RestartMs);
        shutdown(listenFd, SHUT_RDWR);
    }
    UpdateStats([](Stats& s) {
        ++s.Restarts;
        s.WebDown = true;
    });
    if (c.Restart == RestartMode::NeverBack) {
        Log(c, "restarting: the web side stays down");
    } else {
        Log(c, "restarting: the web side is down for %d ms", c.RestartMs);
    }
}

// Changes config and stats, so the caller must hold mu. The old version has to be read before it
// is overwritten, as it is what RevertIfDue puts back. A negative RevertAfterMs means no return
// and also disarms an earlier one; 0 makes it due at once.
void SimCamera::Impl::TakeVersionLocked(const std::string& version) {
    const std::string old = GetParameter(config, "General", "ProdBuild");
    SetParameter(config, "General", "ProdBuild", version);
    stats.Installed.push_back(version);
    revertArmed = config.RevertAfterMs >= 0;
    if (revertArmed) {
        revertTo = old;
        revertAt = SteadyClock::now() + std::chrono::milliseconds(config.RevertAfterMs);
    }
}

// Returns the milliseconds until the pending return to the old version, or -1 when none is pending
// or it has just been made.
int SimCamera::Impl::RevertIfDue() {
    Config c;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (!revertArmed) return -1;
        const auto left = revertAt - SteadyClock::now();
        if (left > SteadyClock::duration::zero()) {
            // Rounded up: with 0.4 ms left, a result of 0 would make AcceptLoop poll without
            // sleeping until the time came.
            return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        revertArmed = false;
        SetParameter(config, "General", "ProdBuild", revertTo);
        ++stats.Reverts;
        c = config;
    }
    changed.notify_all();
    Log(c, "returned to the old firmware: ProdBuild=%s",
        Printable(GetParameter(c, "General", "ProdBuild")).c_str());
    return -1;
}

// Everything that can be refused is tried before a thread starts, and each failure after the pipe
// goes through `fail`, which undoes the earlier steps. `running` is still false then, so a later
// Stop does nothing.
bool SimCamera::Impl::Start(bool ownDiscovery) {
    Config c = Snapshot();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", c.LogName.c_str(), std::strerror(errno));
        return false;
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    {
        std::lock_guard<std::mutex> lock(listenMu);
        down = Down::No;
    }

    // Prints errno before the cleanup calls can change it. Checks that don't set errno themselves
    // therefore assign EINVAL before calling this.
    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s: %s: %s\n", c.LogName.c_str(), what, std::strerror(errno));
        responder.Stop();
        if (listenFd >= 0) close(listenFd);
        close(wakeRead);
        close(wakeWrite);
        listenFd = wakeRead = wakeWrite = -1;
        return false;
    };
    // A context made by an earlier Start is still there after Stop and is used again.
    if (!c.TlsCert.empty() && tls == nullptr) {
        std::string error;
        tls.reset(MakeTlsContext(c.TlsCert, c.TlsKey, error));
        if (tls == nullptr) {
            std::fprintf(stderr, "%s: %s\n", c.LogName.c_str(), error.c_str());
            errno = EINVAL;
            return fail("no HTTPS");
        }
    }
    // The parsed range is dropped: parsing here serves to refuse a bad range at startup.
    if (camera::VersionRange range; !c.RequiresVersion.empty()) {
        std::string error;
        if (!camera::ParseVersionRange(c.RequiresVersion, range, error)) {
            std::fprintf(stderr, "%s: required versions \"%s\": %s\n", c.LogName.c_str(),
                         Printable(c.RequiresVersion).c_str(), error.c_str());
            errno = EINVAL;
            return fail("no version range");
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, c.BindAddress.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return fail("bad bind address");
    }
    // Also parsed just as a check; AnswerDiscovery parses the address again for each request.
    in_addr cameraAddress{};
    if (c.DiscoveryEnabled && inet_pton(AF_INET, c.CameraAddress.c_str(), &cameraAddress) != 1) {
        errno = EINVAL;
        return fail("bad camera address");
    }
    if (c.HttpEnabled) {
        addr.sin_port = htons(c.HttpPort);
        const char* what = "";
        const int fd = OpenListener(addr, c.ReceiveBuffer, what);
        if (fd < 0) return fail(what);
        listenFd = fd;
        // With HttpPort 0 the kernel picks the port, so it is read back. listenAddr keeps the real
        // one: if the kernel gave 40123, a restart binds 40123 again, not another free port.
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
        httpPort.store(ntohs(bound.sin_port));
        listenAddr = addr;
        listenAddr.sin_port = bound.sin_port;
    }
    const bool discovery = ownDiscovery && c.DiscoveryEnabled;
    if (discovery) {
        const char* what = "";
        if (!responder.Bind(c.BindAddress, c.DiscoveryPort, what)) return fail(what);
        discoveryPort.store(responder.Port());
    }
    // Set after the last step that can call `fail` and before the first thread starts.
    running.store(true);
    if (discovery) {
        responder.Start({[this](std::string_view datagram, const std::string& from) {
            return AnswerDiscovery(datagram, from);
        }});
    }
    if (listenFd >= 0) acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void SimCamera::Impl::Stop() {
    // The exchange lets one caller through; a second Stop, or one without a successful Start,
    // returns here.
    if (!running.exchange(false)) return;
    const char byte = 1;
    while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    responder.Stop();
    if (acceptThread.joinable()) acceptThread.join();
    std::list<std::unique_ptr<Connection>> rest;
    {
        // The accept thread has been joined, so nothing can be added to the list any more.
        // Swapping it out lets the joins run without holding connMu.
        std::lock_guard<std::mutex> lock(connMu);
        rest.swap(connections);
    }
    for (auto& conn : rest) conn->thread.join();
    // Closed last, because the threads joined above poll wakeRead until they end.
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

std::vector<std::string> SimCamera::Impl::AnswerDiscovery(std::string_view datagram,
                                                          const std::string& from) {
    if (!IsDiscoveryRequest(datagram)) return {};
    Config c = Snapshot();
    if (!c.DiscoveryEnabled) return {};
    UpdateStats([](Stats& s) { ++s.DiscoveryRequests; });
    in_addr camera{};
    inet_pton(AF_INET, c.CameraAddress.c_str(), &camera);
    // A ReplyWebPort of 0 or more is announced as it stands, even if nothing listens there.
    // Otherwise the bound port is used, and if that is 0, the configured one.
    int webPort = c.ReplyWebPort >= 0 ? c.ReplyWebPort : httpPort.load();
    if (webPort == 0 && c.ReplyWebPort < 0) webPort = c.HttpPort;
    std::vector<std::string> replies = DiscoveryReplies(datagram, c.Discovery, camera, webPort);
    const size_t size =
        c.Discovery == DiscoveryMode::WrongLength ? kDiscoveryReplySize - 1 : kDiscoveryReplySize;
    // The sequence number is two bytes, low one first: 0x34 0x12 logs as 4660. The casts keep a
    // byte from 0x80 up from turning negative where char is signed.
    Log(c, "discovery request seq=%u from %s, %zu replies of %zu bytes",
        static_cast<unsigned>(static_cast<uint8_t>(datagram[11]) |
                              (static_cast<uint8_t>(datagram[12]) << 8)),
        from.c_str(), replies.size(), size);
    return replies;
}

// While it runs, this thread alone closes and replaces listenFd; other threads just shut it down.
// The loop ends on Stop, on StopListening, or when a restart does not come back, and connections
// being served then carry on in their own threads.
void SimCamera::Impl::AcceptLoop() {
    for (;;) {
        // The timeout is a safety net for StopListening and restarts; shutdown normally wakes
        // the poll. A return to the old version due sooner wakes it then.
        const int revert = RevertIfDue();
        // A return due in 35 ms makes the wait 35 ms; one due in 5000 ms, or none, leaves it at
        // 200.
        int r = Wait(listenFd, POLLIN, revert >= 0 ? std::min(revert, 200) : 200);
        if (r < 0) break;
        // Before the accept: a request that comes after the return sees the old version.
        RevertIfDue();
        Down asked = Down::No;
        RestartMode mode = RestartMode::Off;
        SteadyClock::time_point at;
        {
            std::lock_guard<std::mutex> lock(listenMu);
            asked = down;
            mode = restartMode;
            at = restartAt;
        }
        if (asked == Down::ForGood) break;
        if (asked == Down::Restart) {
            {
                // Closing and setting -1 happen under one lock, so StopListening and BeginRestart
                // can't shut down a descriptor number that by then belongs to something else.
                std::lock_guard<std::mutex> lock(listenMu);
                close(listenFd);
                listenFd = -1;
            }
            if (mode == RestartMode::NeverBack || !ComeBack(mode, at)) break;
            continue;
        }
        if (r == 0) continue;
        sockaddr_in peerAddr{};
        socklen_t len = sizeof peerAddr;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peerAddr), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peerAddr.sin_addr, host, sizeof host);
        std::string peer = std::string(host) + ":" + std::to_string(ntohs(peerAddr.sin_port));
        if (RefuseAccepted(fd, peer)) continue;

        std::lock_guard<std::mutex> lock(connMu);
        // Finished threads are collected at the next accepted connection, since a thread can't
        // join itself. `done` is the last thing a thread sets, so the join hardly waits even
        // though connMu is held.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Connection>();
        Connection* raw = conn.get();
        // `raw` stays valid when conn moves into the list, because the Connection itself lives on
        // the heap.
        conn->thread = std::thread([this, fd, peer, raw] {
            if (tls != nullptr) {
                ServeTls(fd, peer);
            } else {
                Serve(fd, peer);
            }
            close(fd);
            raw->done.store(true);
        });
        connections.push_back(std::move(conn));
    }
    std::lock_guard<std::mutex> lock(listenMu);
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
}

// Serve works on one end of a socket pair as if it were the client, while the relay thread carries
// bytes between the other end and the TLS connection. The caller closes fd, also when no socket
// pair could be made.
void SimCamera::Impl::ServeTls(int fd, const std::string& peer) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    std::thread relay([this, fd, peer, plain = pair[1]] {
        std::string error;
        const auto handshaken = [this](const std::string& name) {
            UpdateStats([&](Stats& s) { s.ServerNames.push_back(name); });
        };
        if (!RelayTls(tls.get(), fd, plain, wakeRead, error, handshaken)) {
            Log(Snapshot(), "%s: %s", peer.c_str(), error.c_str());
        }
        // The plain side reads the end of the request, or of the connection.
        shutdown(plain, SHUT_RDWR);
    });
    Serve(pair[0], peer);
    // Closing Serve's end gives the relay its end of stream, so this must come before the join.
    // The relay still uses pair[1] until it has ended, so that one is closed after.
    close(pair[0]);
    relay.join();
    close(pair[1]);
}

// Counts each accepted connection and resets the first RefuseFirst of them: with 2, connections 1
// and 2 are reset and the third is served. On true, fd is already closed and the caller must not
// touch it.
bool SimCamera::Impl::RefuseAccepted(int fd, const std::string& peer) {
    Config c;
    int index = 0;
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        index = ++stats.Connections;
        refuse = index <= config.RefuseFirst;
        if (refuse) ++stats.ConnectionsRefused;
        if (refuse) c = config;
    }
    changed.notify_all();
    if (!refuse) return false;
    // A zero linger makes the close send a reset: the client's connect may have succeeded, but
    // its request or its read fails, as against a camera whose web server is not up yet.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    Log(c, "%s: connection %d of the first %d refused (reset)", peer.c_str(), index, c.RefuseFirst);
    return true;
}

// Sleeps until `at`, brings the configuration up to date, then reopens the listener. On false the
// accept thread ends and the web side stays down.
bool SimCamera::Impl::ComeBack(RestartMode mode, SteadyClock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - SteadyClock::now()).count();
    if (left > 0 && Wait(-1, 0, static_cast<int>(left)) < 0) return false;  // Stop
    Config c;
    {
        // A restarted camera has forgotten the upgrade: the finish script starts over.
        std::lock_guard<std::mutex> lock(mu);
        finishAnswered = 0;
        upgradePending = false;
        // Other modes come back with the version they had. Here the package's own version comes
        // first, then the configured NewVersion, then the one NextVersion makes from the current
        // ProdBuild.
        if (mode == RestartMode::NewVersion) {
            // A package that names its version brings that one.
            const std::string version =
                !install.version.empty() ? install.version
                : config.NewVersion.empty()
                    ? NextVersion(GetParameter(config, "General", "ProdBuild"))
                    : config.NewVersion;
            TakeVersionLocked(version);
        }
        install.pending = false;
        c = config;
    }
    const char* what = "";
    const int fd = OpenListener(listenAddr, c.ReceiveBuffer, what);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s after the restart: %s\n", c.LogName.c_str(), what,
                     std::strerror(errno));
        return false;
    }
    {
        // StopListening finds listenFd at -1 during the downtime and can do no more than set
        // `down`. The check and the handover share one lock, so such a stop is either seen here or
        // finds the new listener to shut down.
        std::lock_guard<std::mutex> lock(listenMu);
        if (down != Down::Restart) {  // stopped for good meanwhile
            close(fd);
            return false;
        }
        listenFd = fd;
        down = Down::No;
    }
    // Cleared once the new socket is listening, so whoever sees WebDown false after a restart can
    // connect.
    UpdateStats([](Stats& s) { s.WebDown = false; });
    Log(c, "restarted: ProdBuild=%s", Printable(GetParameter(c, "General", "ProdBuild")).c_str());
    return true;
}

}  // namespace simcam
