// TWSocket against listeners on 127.0.0.1 made by the tests, with threads acting as peers.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/WSocket.h"
#include "support/FakePeer.h"
#include "support/Netns.h"
#include "support/PrivateDns.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kFiveSeconds = 5'000'000;  // µs

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The count includes the descriptor that opendir itself holds, so only the difference between two
// calls means anything. The entries "." and ".." are left out by their leading dot.
int OpenDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* e = readdir(dir)) count += e->d_name[0] != '.';
    closedir(dir);
    return count;
}

using testsupport::FakePeer;
// The tests take the peer's end of each connection with Accept and drive it themselves.
constexpr FakePeer::Silent kListening = FakePeer::Silent::NeverAccept;

// Returns only at the end of the stream or on an error, so the sending side has to be closed first
// or the call blocks.
std::string ReadToEnd(int fd) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), 0)) > 0;)
        all.append(buf, static_cast<size_t>(n));
    return all;
}

// With MSG_NOSIGNAL a connection already closed by the other end gives an error here, not a
// SIGPIPE that would end the test program.
void SendText(int fd, const std::string& text) {
    send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// FIONREAD counts the bytes waiting in the receive queue and leaves them there.
int Unread(int fd) {
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

// A send that has returned does not promise that its bytes have reached the other end's queue, so
// tests that depend on waiting input poll for it here, for about 2 s at most.
bool WaitUntilUnread(int fd, int count) {
    const auto start = Clock::now();
    while (Unread(fd) < count) {
        if (MsSince(start) > 2000) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A TWSocket connected to a fresh listener, with the accepted end as peer.
struct Connection {
    // Connect and Accept can run one after the other on one thread, because the kernel completes
    // the handshake from the listen backlog before anyone accepts.
    explicit Connection(int rcvbuf = 0) : listener(kListening, {rcvbuf}) {
        connected =
            socket.Connect(listener.Port(), "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM);
        peer = listener.Accept();
    }
    ~Connection() {
        socket.Close();
        // A test that closes the peer itself must set it to -1. Otherwise this would close the
        // number a second time, and by then it may belong to another descriptor.
        if (peer != -1) close(peer);
    }
    // Declared before the socket, so it exists when the constructor asks for its port and is
    // destroyed after the socket.
    FakePeer listener;
    TWSocket socket;
    // A constructor cannot use the ASSERT macros, so the result is kept here and each test asserts
    // it before going on.
    bool connected = false;
    int peer = -1;
};

// Asks the kernel for the value in force, so a time-out that was stored in the object but not
// applied to the socket would be noticed.
timeval SocketTimeout(int fd, int option) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(fd, SOL_SOCKET, option, &tv, &len);
    return tv;
}

TEST(WSocketConnect, ReachesListenerByAddressOrName) {
    const struct {
        std::string host;
        int64_t timeout;
        const char* hostText;
    } cases[] = {
        {"127.0.0.1", kFiveSeconds, "127.0.0.1"},
        {"127.0.0.1", -1, "127.0.0.1"},
        {"127.1", kFiveSeconds, "127.1"},  // a dotted address is kept as written
        {"localhost", kFiveSeconds, "127.0.0.1"},
        {"http://localhost", -1, "127.0.0.1"},
        // Longer than HostText holds, yet one address to the parser.
        {"127.0.0.1 " + std::string(100, 'x'), kFiveSeconds, "127.0.0.1"},
        {"0x" + std::string(70, '0') + "7f.0.0.1", kFiveSeconds, "127.0.0.1"},
    };
    // The names are looked up only where the hosts file answers them.
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    for (const auto& c : cases) {
        // Only the rows by name are passed over. The address rows still run, and the skip is
        // reported after the loop.
        if (!noLocalhost.empty() && c.host.find("localhost") != std::string::npos) continue;
        SCOPED_TRACE(c.host + " timeout " + std::to_string(c.timeout));
        FakePeer listener(kListening);
        TWSocket s;
        // The extra bit lies above the 16 bits of a port and must have no effect: 40000 | 0x10000
        // is 105536, whose low 16 bits are 40000 again.
        ASSERT_TRUE(
            s.Connect(listener.Port() | 0x10000, c.host.c_str(), c.timeout, AF_INET, SOCK_STREAM));
        const int peer = listener.Accept();
        EXPECT_NE(peer, -1);
        EXPECT_STREQ(s.HostText, c.hostText);
        EXPECT_EQ(s.PeerAddress.sin_family, AF_INET);
        EXPECT_EQ(ntohs(s.PeerAddress.sin_port), listener.Port());
        EXPECT_EQ(s.PeerAddress.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(s.Family, AF_INET);
        EXPECT_EQ(s.SocketType, SOCK_STREAM);
        // Handed over blocking, with the stored time-outs.
        EXPECT_EQ(fcntl(s.Sock, F_GETFL) & O_NONBLOCK, 0);
        EXPECT_EQ(SocketTimeout(s.Sock, SO_RCVTIMEO).tv_sec, 30);
        EXPECT_EQ(SocketTimeout(s.Sock, SO_SNDTIMEO).tv_sec, 30);
        s.Close();
        EXPECT_EQ(s.Sock, -1);
        close(peer);
    }
    if (!noLocalhost.empty()) GTEST_SKIP() << "the rows by name: " << noLocalhost;
}

TEST(WSocketConnect, RefusedPortFailsPromptly) {
    const FakePeer closedPort(FakePeer::Silent::Refuse);
    // With -1 as with five seconds, the failure has to come within a second, so it is the refusal
    // that ends the attempt and not a time limit.
    for (int64_t timeout : {kFiveSeconds, int64_t{-1}}) {
        SCOPED_TRACE(timeout);
        // Counted before the attempt, so an equal count afterwards shows that the failed Connect
        // left no descriptor open.
        const int before = OpenDescriptors();
        TWSocket s;
        const auto start = Clock::now();
        EXPECT_FALSE(s.Connect(closedPort.Port(), "127.0.0.1", timeout, AF_INET, SOCK_STREAM));
        EXPECT_LT(MsSince(start), 1000);
        EXPECT_EQ(s.Sock, -1);
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

TEST(WSocketConnect, FailedLookupCreatesNoSocket) {
    // The lookups run in a network namespace of their own, so that a resolver that did send a
    // query would have nowhere to send it.
    std::atomic<bool> isolated{false};
    std::string refused;
    // unshare moves only the calling thread to the new namespace, so the rest of the test program
    // keeps its network. GTEST_SKIP in here would only leave the lambda, hence the reason is
    // carried out in a string that is read after the join.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            refused = testsupport::NamespaceRefusal("unshare(CLONE_NEWNET)", errno);
            return;
        }
        isolated = true;
        // The port after the name stays part of the name; a name with a space is no name.
        for (const char* host : {"http://localhost:80", "localhost:80", "no such host", ""}) {
            SCOPED_TRACE(host);
            const int before = OpenDescriptors();
            TWSocket s;
            // A marker to show that a failed lookup leaves the host text of the object untouched.
            std::strcpy(s.HostText, "kept");
            EXPECT_FALSE(s.Connect(80, host, kFiveSeconds, AF_INET, SOCK_STREAM));
            EXPECT_EQ(s.Sock, -1);
            EXPECT_STREQ(s.HostText, "kept");
            EXPECT_EQ(OpenDescriptors(), before);
        }
    }).join();
    if (!isolated) GTEST_SKIP() << "no private network namespace (" << refused << ")";
}

TEST(WSocketConnect, NameWithSeveralAddressesTakesTheFirstOfTheAnswer) {
    // A private network namespace (no interface, so nothing can leave) and a private mount
    // namespace whose hosts file gives one name two addresses, the one a resolver that re-sorts
    // by preference would put first standing second.
    char hosts[] = "/tmp/tarnwick-hosts-XXXXXX";
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    const std::string table = "10.9.9.9 multi\n127.0.0.5 multi\n";
    ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    close(fd);
    std::atomic<bool> isolated{false};
    std::string refused;
    std::thread([&] {
        // Reads errno, so it has to be called straight after the failing step. Returning its void
        // result ends the thread with isolated still false, which becomes a skip below.
        const auto failed = [&](const char* step) {
            refused = testsupport::NamespaceRefusal(step, errno);
        };
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
        // Must come before the bind mount: where / is a shared mount, the replaced hosts file
        // would otherwise spread to the rest of the system. MS_REC takes in the mounts below / as
        // well.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failed("making / private");
        }
        if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return failed("bind-mounting /etc/hosts");
        }
        isolated = true;
        TWSocket s;
        // The connection has nowhere to go, but HostText is filled in from the lookup before the
        // attempt, so it still tells which address was chosen.
        EXPECT_FALSE(s.Connect(80, "multi", kFiveSeconds, AF_INET, SOCK_STREAM));
        EXPECT_STREQ(s.HostText, "10.9.9.9");
        EXPECT_EQ(s.Sock, -1);
    }).join();
    // Removed only after the join, since the thread needs the file as the source of its mount.
    unlink(hosts);
    if (!isolated) {
        GTEST_SKIP() << "no private network and mount namespaces (" << refused << ")";
    }
}

TEST(WSocketConnect, AStopEndsTheWaitForANameServerThatStoppedAnswering) {
    // The name server answers the name once: the first connection gets its address, the
    // second's lookup would hang about 10 s, until the stop.
    const std::string name = "cam.tarnwick.test";
    std::string skip;
    std::thread([&] {
        testsupport::OnceAnsweringDns dns(
            testsupport::OnceAnsweringDns::Table{{name, "127.0.0.1"}});
        if (!dns.Error().empty()) {
            skip = dns.Error();
            return;
        }
        StopSource stop;
        TWSocket first(stop.Token());
        // Nothing listens in the fresh namespace: refused at once, after the lookup.
        EXPECT_FALSE(first.Connect(9, name.c_str(), kFiveSeconds, AF_INET, SOCK_STREAM));
        EXPECT_STREQ(first.HostText, "127.0.0.1");
        // Shows that the lookup really reached this server and used up its single answer, so the
        // next query is the one that hangs.
        EXPECT_EQ(dns.Queries(name), 1);

        // Written by the stopper before it requests the stop and read only after the join, so it
        // needs no lock.
        Clock::time_point stoppedAt;
        std::thread stopper([&] {
            // Waiting for the second query places the stop inside the hanging lookup. A fixed
            // delay could fall before it had begun.
            EXPECT_TRUE(dns.WaitForQueries(name, 2, 10000));
            stoppedAt = Clock::now();
            stop.RequestStop();
        });
        TWSocket second(stop.Token());
        const auto start = Clock::now();
        EXPECT_FALSE(second.Connect(9, name.c_str(), kFiveSeconds, AF_INET, SOCK_STREAM));
        const auto end = Clock::now();
        stopper.join();
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // Loose for a busy machine; the lookup itself would take 10 s.
        EXPECT_LT(ms(end - stoppedAt), 2500);
        EXPECT_LT(ms(end - start), 9000);
        std::printf("stop during a hung lookup: Connect returned %lld ms after the stop\n",
                    static_cast<long long>(ms(end - stoppedAt)));
        EXPECT_EQ(second.Sock, -1);
    }).join();
    if (!skip.empty()) GTEST_SKIP() << "no private name server (" << skip << ")";
}

TEST(WSocketConnect, RefusedWhileConnectedAndConnectionStaysUsable) {
    Connection c;
    ASSERT_TRUE(c.connected);
    const int sock = c.socket.Sock;
    FakePeer other(kListening);
    EXPECT_FALSE(c.socket.Connect(other.Port(), "localhost", kFiveSeconds, AF_INET, SOCK_STREAM));
    EXPECT_EQ(c.socket.Sock, sock);
    EXPECT_EQ(ntohs(c.socket.PeerAddress.sin_port), c.listener.Port());
    // No connection may reach the second listener: Connect has to refuse before it tries anything,
    // not connect and then throw the result away.
    EXPECT_EQ(other.Accept(100), -1);

    EXPECT_EQ(c.socket.Send("ping", 0), 4);
    SendText(c.peer, "pong");
    char buf[8] = {};
    EXPECT_EQ(c.socket.ReceiveAll(buf, 4, kFiveSeconds), 4);
    EXPECT_STREQ(buf, "pong");
    // Closing gives ReadToEnd its end of stream. That only "ping" arrives shows that the refused
    // Connect sent nothing over the old connection.
    c.socket.Close();
    EXPECT_EQ(ReadToEnd(c.peer), "ping");
}

TEST(WSocketConnect, UnansweredAttemptTimesOut) {
    // The time-outs are in µs and the checks in ms: 200'000 must take from 195 to under 700 ms,
    // while 0 must give up within 500 ms.
    for (int64_t timeout : {int64_t{0}, int64_t{200'000}}) {
        SCOPED_TRACE(timeout);
        FakePeer listener(FakePeer::Silent::FullBacklog);
        // With room left in the backlog the kernel would complete the handshake and Connect would
        // succeed, so the test makes no sense unless it is full.
        ASSERT_TRUE(listener.Full());
        // Taken after the listener is set up, so that its descriptors are in both counts.
        const int before = OpenDescriptors();
        TWSocket s;
        const auto start = Clock::now();
        EXPECT_FALSE(s.Connect(listener.Port(), "127.0.0.1", timeout, AF_INET, SOCK_STREAM));
        const int64_t ms = MsSince(start);
        EXPECT_GE(ms, timeout / 1000 - 5);
        EXPECT_LT(ms, timeout / 1000 + 500);
        EXPECT_EQ(s.Sock, -1);
        EXPECT_EQ(OpenDescriptors(), before);
    }
}

// Tests a limit of several whole seconds, where the test above stays below one: 5'000'000 µs must
// come out as 5000 ms, accepted from 4990 to under 6000.
TEST(WSocketConnect, FiveSecondTimeoutWaitsFiveSeconds) {
    FakePeer listener(FakePeer::Silent::FullBacklog);
    ASSERT_TRUE(listener.Full());
    TWSocket s;
    const auto start = Clock::now();
    EXPECT_FALSE(s.Connect(listener.Port(), "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM));
    const int64_t ms = MsSince(start);
    EXPECT_GE(ms, 4990);
    EXPECT_LT(ms, 6000);
}

TEST(WSocketSend, LengthZeroSendsTextUpToItsZero) {
    Connection c;
    ASSERT_TRUE(c.connected);
    // The literal goes on after its inner zero, so sending by array size would give 10 bytes or
    // more instead of 5. The next line checks that a negative length is treated the same way.
    EXPECT_EQ(c.socket.Send("hello\0tail", 0), 5);
    EXPECT_EQ(c.socket.Send("", -3), 0);
    c.socket.Close();
    EXPECT_EQ(ReadToEnd(c.peer), "hello");
}

TEST(WSocketSend, LargeSendToSlowReaderArrivesCompleteAndInOrder) {
    Connection c(64 * 1024);
    ASSERT_TRUE(c.connected);
    // Small buffers and a short send time-out: single send calls end part-way through.
    const int sndbuf = 64 * 1024;
    setsockopt(c.socket.Sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    ASSERT_TRUE(c.socket.SetSendTimeout(100));

    std::string data(4 << 20, '\0');
    // The first term repeats every 256 bytes, and the second shifts the pattern by one every 4093,
    // so that a lost or swapped block shows. Byte 4093 is 28651 + 1 = 28652, stored as 236, where
    // the first term alone would give 235.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4093);
    std::string received;
    // Each round takes at most 16384 bytes and then sleeps 1.5 ms. The 4 MiB thus need at least
    // 256 rounds, about 384 ms, well over the send time-out of 100 ms.
    std::thread reader([&] {
        char buf[16384];
        for (ssize_t n; (n = recv(c.peer, buf, sizeof(buf), 0)) > 0;) {
            received.append(buf, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(1500));
        }
    });
    EXPECT_EQ(c.socket.Send(data.data(), static_cast<int>(data.size())),
              static_cast<int>(data.size()));
    // Has to come before the join, because the reader leaves its loop only when the stream ends.
    c.socket.Close();
    reader.join();
    EXPECT_EQ(received.size(), data.size());
    // Compared as a bool so that a failure does not print megabytes of data.
    EXPECT_TRUE(received == data);
}

TEST(WSocketSend, PeerClosedGivesMinusOneWithoutSignal) {
    signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end the test program
    Connection c;
    ASSERT_TRUE(c.connected);
    close(c.peer);
    c.peer = -1;
    int result = 0;
    // The first send after the peer has closed can still succeed, since the kernel just queues the
    // bytes. Only when the peer's reset has come back does a send fail, so the test retries for
    // about a second.
    for (int i = 0; i < 200 && result != -1; ++i) {
        result = c.socket.Send("data", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, -1);
}

TEST(WSocketReceive, SilentPeer) {
    const struct {
        int64_t wait;
        int receiveTimeoutMs;
        int result;
    } cases[] = {
        {200'000, 30000, 0},  // the wait runs out: nothing read
        {0, 150, -1},         // no wait: the socket's receive time-out ends the read
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.wait);
        Connection c;
        ASSERT_TRUE(c.connected);
        ASSERT_TRUE(c.socket.SetReceiveTimeout(k.receiveTimeoutMs));
        char buf[16];
        const auto start = Clock::now();
        EXPECT_EQ(c.socket.Receive(buf, sizeof(buf), k.wait), k.result);
        // The first row is limited by the wait, 200'000 / 1000 = 200 ms, and the second by the
        // socket's own time-out of 150 ms.
        const int64_t expectedMs = k.wait > 0 ? k.wait / 1000 : k.receiveTimeoutMs;
        EXPECT_GE(MsSince(start), expectedMs - 5);
        EXPECT_LT(MsSince(start), expectedMs + 500);

        // Running out of time must not harm the connection: the same socket still reads what comes
        // later, and returns 3 bytes without waiting to fill its 16.
        SendText(c.peer, "abc");
        EXPECT_EQ(c.socket.Receive(buf, sizeof(buf), kFiveSeconds), 3);
    }
}

TEST(WSocketReceiveAll, SizeZeroOrLessReadsNothing) {
    Connection c;
    ASSERT_TRUE(c.connected);
    SendText(c.peer, "x");
    // The byte must have arrived first. Otherwise the zeros below could just mean that there was
    // nothing to read, and HasPendingInput could fail by chance.
    ASSERT_TRUE(WaitUntilUnread(c.socket.Sock, 1));
    char buf[4];
    EXPECT_EQ(c.socket.ReceiveAll(buf, 0, kFiveSeconds), 0);
    EXPECT_EQ(c.socket.ReceiveAll(buf, -5, kFiveSeconds), 0);
    EXPECT_TRUE(c.socket.HasPendingInput());
}

TEST(WSocketReceiveAll, StopsWhenPeerClosesWithBytesSoFar) {
    Connection c;
    ASSERT_TRUE(c.connected);
    SendText(c.peer, "0123456789");
    // Closing after the send lets the reader get the ten bytes and then the end of the stream, so
    // ReceiveAll returns well short of the 100 it asked for.
    close(c.peer);
    c.peer = -1;
    char buf[100] = {};
    EXPECT_EQ(c.socket.ReceiveAll(buf, sizeof(buf), kFiveSeconds), 10);
    EXPECT_STREQ(buf, "0123456789");
}

// Bytes the other end has read so far: arrived minus still unread.
uint64_t Consumed(int fd) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    return info.tcpi_bytes_received - static_cast<uint64_t>(Unread(fd));
}

TEST(WSocketReceiveAll, StopsAfter150Reads) {
    Connection c;
    ASSERT_TRUE(c.connected);
    const int one = 1;
    // Without this the kernel may hold back a small segment until the previous one is
    // acknowledged.
    setsockopt(c.peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The peer sends one byte at a time, each only once the previous one has been read, so
    // every read gets exactly one byte.
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
        // The peer offers 200 bytes, more than the 150 expected and fewer than the 1000 that buf
        // holds, so neither a full buffer nor a lack of data can explain the result. After sending
        // byte k it waits until more than k bytes have been read: for k = 0, until the count is 1.
        for (uint64_t k = 0; k < 200 && !stop; ++k) {
            const char b = static_cast<char>(k);
            send(c.peer, &b, 1, MSG_NOSIGNAL);
            while (!stop && Consumed(c.socket.Sock) <= k) std::this_thread::yield();
        }
    });
    char buf[1000];
    const int n = c.socket.ReceiveAll(buf, sizeof(buf), kFiveSeconds);
    // The peer is by now waiting for a byte to be read that nobody will read, so without this flag
    // the join would never return.
    stop = true;
    trickle.join();
    ASSERT_EQ(n, 150);
    for (int i = 0; i < n; ++i) ASSERT_EQ(buf[i], static_cast<char>(i)) << i;
}

TEST(WSocketDrain, DiscardsPendingInput) {
    Connection c;
    ASSERT_TRUE(c.connected);
    SendText(c.peer, std::string(1000, 'a'));
    // Drain can only discard what has arrived. A late remainder would look like input it had
    // missed.
    ASSERT_TRUE(WaitUntilUnread(c.socket.Sock, 1000));
    c.socket.Drain();
    EXPECT_FALSE(c.socket.HasPendingInput());
    EXPECT_EQ(Unread(c.socket.Sock), 0);

    // Reading exactly this one byte shows that none of the old input is left and that the
    // connection is still open.
    SendText(c.peer, "Z");
    char buf[16] = {};
    EXPECT_EQ(c.socket.Receive(buf, sizeof(buf), kFiveSeconds), 1);
    EXPECT_STREQ(buf, "Z");
}

TEST(WSocketClosedObject, EveryOperationReturnsAtOnce) {
    Connection c;
    ASSERT_TRUE(c.connected);
    c.socket.Close();
    TWSocket fresh;
    // Covers both ways of having no connection, never connected and closed again, which must
    // behave the same. The Close in the loop is the second one for c.socket.
    for (TWSocket* s : {&fresh, &c.socket}) {
        const auto start = Clock::now();
        char buf[16];
        s->Close();
        EXPECT_EQ(s->Sock, -1);
        // Without a connection the result is 0, as opposed to the -1 of a connection the peer has
        // closed.
        EXPECT_EQ(s->Send("abc", 3), 0);
        EXPECT_EQ(s->Receive(buf, sizeof(buf), kFiveSeconds), 0);
        EXPECT_EQ(s->ReceiveAll(buf, sizeof(buf), kFiveSeconds), 0);
        EXPECT_FALSE(s->HasPendingInput());
        s->Drain();
        EXPECT_FALSE(s->WaitReadable(kFiveSeconds));
        EXPECT_FALSE(s->WaitWritable(kFiveSeconds));
        EXPECT_FALSE(s->SetNonBlocking(1));
        EXPECT_FALSE(s->SetReceiveTimeout(5));
        EXPECT_FALSE(s->SetSendTimeout(5));
        // The rejected value 5 must not be stored either, or it would apply to the next
        // connection.
        EXPECT_EQ(s->ReceiveTimeout, 30000);
        EXPECT_EQ(s->SendTimeout, 30000);
        // Four of the calls above were given five seconds each, so staying under 100 ms shows that
        // none of them waited.
        EXPECT_LT(MsSince(start), 100);
    }
}

TEST(WSocketTimeoutSetter, ValuesStickForLaterConnections) {
    FakePeer listener(kListening);
    TWSocket s;
    ASSERT_TRUE(s.Connect(listener.Port(), "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM));
    EXPECT_TRUE(s.SetReceiveTimeout(1500));
    EXPECT_TRUE(s.SetSendTimeout(2500));
    s.Close();
    // This is a new socket, so its time-outs can only come from what the object remembers.
    ASSERT_TRUE(s.Connect(listener.Port(), "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM));
    const timeval rcv = SocketTimeout(s.Sock, SO_RCVTIMEO);
    const timeval snd = SocketTimeout(s.Sock, SO_SNDTIMEO);
    // The kernel splits the time into seconds and µs: 1500 ms is 1 s and 500000 µs, which adds up
    // as 1000 + 500.
    EXPECT_EQ(rcv.tv_sec * 1000 + rcv.tv_usec / 1000, 1500);
    EXPECT_EQ(snd.tv_sec * 1000 + snd.tv_usec / 1000, 2500);
    s.Close();
}

// Does nothing, but must exist: the default action of SIGUSR1 ends the process, and an ignored
// signal would not interrupt a wait.
void OnSignal(int) {}

// Sends SIGUSR1 to the constructing thread every few milliseconds while it lives.
class Interrupter {
  public:
    // The handler is installed before the thread starts, since the first signal would otherwise
    // end the program. The constructing thread must outlive the object, as it is the target of the
    // signals.
    Interrupter() : target_(pthread_self()) {
        struct sigaction sa {};
        sa.sa_handler = OnSignal;  // no SA_RESTART: waits see EINTR
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~Interrupter() {
        // The order matters: the sender has to be finished before the old action comes back, or a
        // last signal could meet the default action.
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

  private:
    pthread_t target_;
    struct sigaction old_ {};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(WSocketSignal, SignalsDoNotCutWaitsShort) {
    Connection c;
    ASSERT_TRUE(c.connected);
    FakePeer full(FakePeer::Silent::FullBacklog);
    ASSERT_TRUE(full.Full());
    // Created after the connection and the full listener, so that their set-up runs without
    // signals.
    Interrupter interrupter;
    for (int64_t wait : {kFiveSeconds, int64_t{0}}) {  // waiting first, or in the read itself
        SCOPED_TRACE(wait);
        // Sending after 200 ms leaves time for some 40 signals during the wait, and each of them
        // would end it early if EINTR were taken as a result.
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            SendText(c.peer, "abc");
        });
        char buf[16];
        EXPECT_EQ(c.socket.Receive(buf, sizeof(buf), wait), 3);
        late.join();
    }
    TWSocket s;
    const auto start = Clock::now();
    // 300'000 µs is 300 ms. An attempt that gave up at the first signal would return after a few
    // ms.
    EXPECT_FALSE(s.Connect(full.Port(), "127.0.0.1", 300'000, AF_INET, SOCK_STREAM));
    EXPECT_GE(MsSince(start), 295);
}

// A stop ends each wait at once, as a failure: a connect the peer never answers, a send the peer
// never reads, a read the peer never answers. A stop requested before a connect fails it at
// once.
TEST(WSocketStop, EndsEveryWait) {
    // 64 MiB are meant to exceed what the socket buffers of both ends take in, so that Send has to
    // wait for a peer that does not read.
    const std::string data(64 << 20, 'd');
    const struct {
        const char* name;
        FakePeer::Silent mode;
        // One of the lambdas captures data and the others capture nothing, so std::function gives
        // them a common type.
        std::function<bool(TWSocket&, uint16_t)> wait;  // true when it succeeded
    } cases[] = {
        {"connect", FakePeer::Silent::FullBacklog,
         [](TWSocket& s, uint16_t port) {
             return s.Connect(port, "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM);
         }},
        {"send", kListening,
         [&](TWSocket& s, uint16_t port) {
             return s.Connect(port, "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM) &&
                    s.Send(data.data(), static_cast<int>(data.size())) ==
                        static_cast<int>(data.size());
         }},
        {"read", kListening,
         [](TWSocket& s, uint16_t port) {
             return s.Connect(port, "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM) &&
                    s.WaitReadable(kFiveSeconds);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer(c.mode);
        StopSource stop;
        TWSocket s(stop.Token());
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.RequestStop();
        });
        const auto start = Clock::now();
        EXPECT_FALSE(c.wait(s, peer.Port()));
        const int64_t ms = MsSince(start);
        stopper.join();
        // The lower bound matters as much as the upper one: in the send and read rows a failed
        // Connect would also give false, but at once and not after the 200 ms to the stop.
        EXPECT_GE(ms, 190);
        EXPECT_LT(ms, 2000);
    }
    // The full backlog makes sure that the attempt cannot succeed or be refused by itself, so only
    // the earlier stop can end it this soon.
    FakePeer full(FakePeer::Silent::FullBacklog);
    StopSource stop;
    stop.RequestStop();
    TWSocket s(stop.Token());
    const auto start = Clock::now();
    EXPECT_FALSE(s.Connect(full.Port(), "127.0.0.1", kFiveSeconds, AF_INET, SOCK_STREAM));
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ(s.Sock, -1);
}

}  // namespace
