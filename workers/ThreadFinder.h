#pragma once
// TThreadFinder: the camera search behind Get IP. Broadcasts one discovery request and lists
// every camera that answers.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "workers/WorkerThread.h"

namespace discovery {
constexpr int RequestSize = 29;
constexpr int ReplySize = 541;
constexpr uint16_t DefaultPort = 62720;

// Writes the fixed fields of a request (sequence 0) into buf.
void InitRequest(uint8_t (&buf)[RequestSize]);
// Stores the low 16 bits of counter as the request's sequence, low byte first.
void SetRequestSequence(uint8_t (&buf)[RequestSize], uint32_t counter);
// Tests 2 to 5 on a 541-byte datagram: magic, message type 11, status 0, sequence.
bool AcceptReply(const uint8_t (&reply)[ReplySize], uint16_t sequence);
// The reply's web port (low byte first).
uint16_t ReplyWebPort(const uint8_t (&reply)[ReplySize]);
// "a.b.c.d", with ":port" appended unless the port is 80.
std::string ReplyAddressText(const uint8_t (&reply)[ReplySize]);
}  // namespace discovery

class TThreadFinder : public TWorkerThread {
  public:
    // The destination defaults to the limited broadcast address; tests aim it at loopback.
    // destinationHost must be a dotted IPv4 address.
    explicit TThreadFinder(bool CreateSuspended, const char* destinationHost = "255.255.255.255",
                           uint16_t destinationPort = discovery::DefaultPort);
    // Asks the thread body to end and waits until it has: destroy the worker only where its
    // Synchronize can complete (not on the UI thread while a step is pending).
    ~TThreadFinder() override;

    void StartSearch();
    void ShowFoundCamera();

    int Sock = -1;
    sockaddr_in PeerAddress{};
    uint8_t RequestBuf[discovery::RequestSize] = {};
    uint8_t ReplyBuf[discovery::ReplySize] = {};
    uint32_t Sequence = 0;
    std::string FoundAddress;
    int32_t FoundPort = 0;

  protected:
    void Execute() override;
    // One search.
    void RunJob() override;

  private:
    in_addr_t destinationAddress_ = 0;
    uint16_t destinationPort_ = 0;
    // False when the destination host is not a dotted IPv4 address: then nothing is sent.
    bool destinationValid_ = false;
    // Whether the constructor started the thread body (the destructor waits for it).
    bool started_ = false;
};
