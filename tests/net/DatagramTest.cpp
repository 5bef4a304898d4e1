// The discovery's UDP socket on loopback: a datagram comes with its true length and the
// interface it arrived on, and a stop ends the wait for one at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/Datagram.h"

namespace {

using Clock = std::chrono::steady_clock;

in_addr Loopback() {
    in_addr a{};
    inet_pton(AF_INET, "127.0.0.1", &a);
    return a;
}

// The sockets are opened without naming a port, so the test asks the kernel for the bound one. It
// comes in network byte order and is turned round for SendTo.
uint16_t PortOf(const net::DatagramSocket& socket) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(socket.Fd(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

TEST(Datagram, ReceivesWithTrueLengthAndInterface) {
    const in_addr loopback = Loopback();
    net::DatagramSocket receiver;
    ASSERT_TRUE(receiver.Open(&loopback, 64 * 1024));
    EXPECT_GT(receiver.ReceiveBufferSize(), 0);
    net::DatagramSocket sender;
    ASSERT_TRUE(sender.Open(nullptr, 64 * 1024));

    // The first row fills the 16-byte buffer exactly. The second is cut to fit it, yet Receive
    // must still return 40.
    const struct {
        size_t length;
        long stored;
    } cases[] = {{16, 16}, {40, 16}};  // a longer datagram reports its own length
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string datagram(c.length, 'x');
        ASSERT_TRUE(sender.SendTo(loopback, PortOf(receiver), datagram.data(), datagram.size()));
        std::vector<bool> readable;
        ASSERT_EQ(1, net::WaitReadable({&receiver}, 2000, StopToken(), readable));
        EXPECT_TRUE(readable[0]);
        char buffer[16];
        // Set anew for each row, so that the index from the row before cannot pass for this one's.
        int interfaceIndex = -1;
        EXPECT_EQ(static_cast<long>(c.length),
                  receiver.Receive(buffer, sizeof buffer, interfaceIndex));
        EXPECT_EQ("lo", net::InterfaceName(interfaceIndex));
    }
    // This also shows that the 24 bytes cut from the second datagram are gone: UDP does not keep
    // the rest for a later read.
    int interfaceIndex = -1;
    char buffer[16];
    EXPECT_EQ(-1, receiver.Receive(buffer, sizeof buffer, interfaceIndex));  // none waiting
}

TEST(Datagram, StopEndsTheWait) {
    const in_addr loopback = Loopback();
    net::DatagramSocket socket;
    ASSERT_TRUE(socket.Open(&loopback, 64 * 1024));
    StopSource stop;
    // The delay lets the wait begin first. Returning within 2 s, where the limit is 5 s, shows
    // that the stop ended it.
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.RequestStop();
    });
    std::vector<bool> readable;
    const auto start = Clock::now();
    EXPECT_EQ(-1, net::WaitReadable({&socket}, 5000, stop.Token(), readable));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    // After the join the stop has certainly been requested, which the second wait relies on.
    stopper.join();
    // Requested before: no wait at all.
    EXPECT_EQ(-1, net::WaitReadable({&socket}, 5000, stop.Token(), readable));
}

}  // namespace
