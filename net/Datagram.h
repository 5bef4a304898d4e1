#pragma once
// UDP for the discovery exchange: a socket that may broadcast, bound to a local address when
// asked, that tells on which interface each datagram arrived; a wait on several such sockets
// that a stop ends; and the machine's interfaces a broadcast can leave through.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/Stop.h"

namespace net {

class DatagramSocket {
  public:
    DatagramSocket() = default;
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket&) = delete;
    DatagramSocket& operator=(const DatagramSocket&) = delete;

    // A UDP socket with broadcasts allowed, send and receive time-outs of 1 s, a receive buffer
    // of receiveBuffer bytes asked for (beyond the system's limit where the process may), and
    // the receiving interface reported with each datagram; bound to local when it is given.
    // False when any step fails (the socket is then closed).
    bool Open(const in_addr* local, int receiveBuffer);
    // The receive buffer as the kernel reports it; 0 when unknown.
    int ReceiveBufferSize() const;
    // Sends one datagram whole; false when it did not leave whole.
    bool SendTo(in_addr destination, uint16_t port, const void* data, size_t size);
    // Takes one waiting datagram without waiting: stores at most size bytes and returns its true
    // length (a longer datagram is not mistaken for one of size bytes), or -1 when none was
    // waiting. interfaceIndex gets the interface it arrived on (0 when unknown).
    long Receive(void* buffer, size_t size, int& interfaceIndex);
    int Fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Waits up to ms (real time) until one of sockets has a datagram waiting or stop is requested.
// Returns -1 when stopped, else the number of sockets now readable; readable[i] tells which
// (resized to the sockets). poll, not select: descriptors may lie beyond FD_SETSIZE.
int WaitReadable(const std::vector<const DatagramSocket*>& sockets, int ms, const StopToken& stop,
                 std::vector<bool>& readable);

// An up, broadcast-capable IPv4 interface other than loopback.
struct BroadcastInterface {
    std::string Name;
    in_addr Local{};
    // Its broadcast address; for an address configured without one, the subnet's own.
    in_addr Broadcast{};
};
std::vector<BroadcastInterface> BroadcastInterfaces();

// The interface's name by its index; empty when there is none.
std::string InterfaceName(int index);

}  // namespace net
