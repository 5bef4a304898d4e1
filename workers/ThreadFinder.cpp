/*
 * Searches for cameras with a UDP request and lists those that answer. StartSearch clears the
 * window's list and arms the job by setting Idle to false; RunJob then numbers and sends the
 * request, collects replies and hands each accepted one to ShowFoundCamera through Synchronize.
 * Idle and QuitRequested are the shared flags: either one turning true ends the sending and
 * listening loops, and RunJob sets Idle again when it is done. The request's fixed bytes are
 * written once, in the constructor, and only its sequence changes afterwards.
 */
#include "workers/ThreadFinder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "app/Main.h"
#include "platform/Clock.h"

namespace discovery {
namespace {

constexpr uint8_t Magic[4] = {'K', 'R', 'A', 'E'};
constexpr uint8_t RequestType = 0x0A;
constexpr uint8_t ReplyType = 0x0B;
constexpr int TypeOffset = 8;
constexpr int SequenceOffset = 11;
constexpr int CameraAddressOffset = 13;
constexpr int StatusOffset = 23;
constexpr int WebPortOffset = 299;

}  // namespace

void InitRequest(uint8_t (&buf)[RequestSize]) {
    std::memset(buf, 0, sizeof buf);
    std::memcpy(buf, Magic, sizeof Magic);
    buf[7] = 0x01;  // header constant 00 00 00 01
    buf[TypeOffset] = RequestType;
    buf[9] = 0x01;                   // header word 1, low byte first
    std::memset(buf + 17, 0xFF, 6);  // target id: every camera
}

// A counter of 0x10203 is stored as 03 02. The higher bits are dropped, which is why RunJob
// compares only the low 16.
void SetRequestSequence(uint8_t (&buf)[RequestSize], uint32_t counter) {
    buf[SequenceOffset] = static_cast<uint8_t>(counter & 0xFFu);
    buf[SequenceOffset + 1] = static_cast<uint8_t>((counter >> 8) & 0xFFu);
}

// The length is the caller's to check: RunJob passes on only datagrams of exactly ReplySize bytes.
// The sequence ties a reply to the latest request, so late answers to an earlier one are dropped.
bool AcceptReply(const uint8_t (&reply)[ReplySize], uint16_t sequence) {
    if (std::memcmp(reply, Magic, sizeof Magic) != 0) return false;
    if (reply[TypeOffset] != ReplyType) return false;
    if (reply[StatusOffset] != 0 || reply[StatusOffset + 1] != 0) return false;
    const uint16_t echoed =
        static_cast<uint16_t>(reply[SequenceOffset] | (reply[SequenceOffset + 1] << 8));
    return echoed == sequence;
}

uint16_t ReplyWebPort(const uint8_t (&reply)[ReplySize]) {
    // Bytes 90 1F give 0x1F90, port 8080.
    return static_cast<uint16_t>(reply[WebPortOffset] | (reply[WebPortOffset + 1] << 8));
}

std::string ReplyAddressText(const uint8_t (&reply)[ReplySize]) {
    // The address is read from the reply's body, not from the datagram's sender.
    const uint8_t* a = reply + CameraAddressOffset;
    const int port = ReplyWebPort(reply);
    char text[32];  // "255.255.255.255:65535" fits with room to spare
    if (port == 80) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    } else {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", a[0], a[1], a[2], a[3], port);
    }
    return text;
}

}  // namespace discovery

namespace {

constexpr uint32_t ListenWindowMs = 2000;
constexpr int WaitMs = 2000;
constexpr int SendAttempts = 3;
constexpr uint32_t SendRetryPauseMs = 1000;
constexpr uint32_t FinishedPollMs = 5;

// Socket time-outs of 1000 ms; Linux takes them as a timeval.
bool SetOptions(int sock) {
    const int broadcast = 1;
    // Linux refuses a send to a broadcast address with EACCES unless this is set.
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) {
        return false;
    }
    const timeval second{1, 0};
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second) != 0) return false;
    // Keeps recvfrom from blocking for good when poll reports a datagram that the kernel then
    // discards, as with a bad checksum.
    return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
}

}  // namespace

TThreadFinder::TThreadFinder(bool CreateSuspended, const char* destinationHost,
                             uint16_t destinationPort)
    : TWorkerThread(CreateSuspended),
      destinationPort_(destinationPort),
      started_(!CreateSuspended) {
    in_addr parsed{};
    destinationValid_ =
        destinationHost != nullptr && inet_pton(AF_INET, destinationHost, &parsed) == 1;
    // Already in network byte order, so RunJob copies it without htonl; 0 when the host did not
    // parse.
    destinationAddress_ = parsed.s_addr;
    discovery::InitRequest(RequestBuf);
    AfterConstruction();
}

TThreadFinder::~TThreadFinder() {
    if (!started_) return;
    // Must come before the wait, since the loops in RunJob end on it. The wait is needed because
    // the thread uses this object's fields.
    QuitRequested.store(true);
    while (!Finished()) platform::Sleep(FinishedPollMs);
}

void TThreadFinder::StartSearch() {
    if (State.load() == wsBusy) return;
    if (Form1 != nullptr) {
        Form1->TakeTarget();
        Form1->ComboBox_IP->Items->Clear();
        Form1->StatusBar1->SetSimpleText("");
    }
    // Comes last because it lets the job go ahead: a camera found before the list was cleared
    // would be lost from it.
    Idle.store(false);
}

void TThreadFinder::ShowFoundCamera() {
    if (Form1 == nullptr) return;
    TComboBox* box = Form1->ComboBox_IP;
    box->Items->Add(FoundAddress);
    const int count = box->Items->Count();
    // Only the first camera fills the box's text, so later answers do not replace it.
    if (count == 1) box->SetText(FoundAddress);
    char text[32];
    std::snprintf(text, sizeof text, "Found %d Camera", count);
    Form1->StatusBar1->SetSimpleText(text);
}

void TThreadFinder::Execute() {
    RunLoop();
}

void TThreadFinder::RunJob() {
    Sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (Sock < 0) {
        Idle.store(true);
        return;
    }
    if (SetOptions(Sock)) {
        // Filled anew for each search, because recvfrom below overwrites it with a sender's
        // address.
        std::memset(&PeerAddress, 0, sizeof PeerAddress);
        PeerAddress.sin_family = AF_INET;
        PeerAddress.sin_port = htons(destinationPort_);
        PeerAddress.sin_addr.s_addr = destinationAddress_;

        bool sent = false;
        for (int attempt = 0; attempt < SendAttempts; ++attempt) {
            if (QuitRequested.load() || Idle.load()) break;
            // Goes up on every attempt and is not reset between searches, so a reply to an older
            // request does not match.
            ++Sequence;
            discovery::SetRequestSequence(RequestBuf, Sequence);
            const ssize_t n =
                destinationValid_
                    ? sendto(Sock, RequestBuf, sizeof RequestBuf, 0,
                             reinterpret_cast<const sockaddr*>(&PeerAddress), sizeof PeerAddress)
                    : -1;
            if (n == static_cast<ssize_t>(sizeof RequestBuf)) {
                sent = true;
                break;
            }
            // A bad destination counts as a failed send, so that search ends after three pauses of
            // a second with nothing sent.
            platform::Sleep(SendRetryPauseMs);
        }

        if (sent && !QuitRequested.load() && !Idle.load()) {
            const uint16_t sequence = static_cast<uint16_t>(Sequence & 0xFFFFu);
            uint32_t windowStart = platform::GetTickCount();
            // The unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
            // 0x100 is 512 ms. The flags are not looked at during a poll, so a stop may take up to
            // 2000 ms to be seen.
            while (!QuitRequested.load() && !Idle.load() &&
                   platform::GetTickCount() - windowStart < ListenWindowMs) {
                // poll, not select: the descriptor may lie beyond FD_SETSIZE.
                pollfd ready{Sock, POLLIN, 0};
                if (poll(&ready, 1, WaitMs) != 1) continue;
                // MSG_TRUNC reports a longer datagram's true length, so that it is not
                // mistaken for a reply-sized one.
                socklen_t peerLength = sizeof PeerAddress;
                const ssize_t n = recvfrom(Sock, ReplyBuf, sizeof ReplyBuf, MSG_TRUNC,
                                           reinterpret_cast<sockaddr*>(&PeerAddress), &peerLength);
                if (n != static_cast<ssize_t>(sizeof ReplyBuf)) continue;
                // A datagram of the right size restarts the window even if AcceptReply then drops
                // it, so listening goes on until 2000 ms pass without one.
                windowStart = platform::GetTickCount();
                if (!discovery::AcceptReply(ReplyBuf, sequence)) continue;
                FoundPort = discovery::ReplyWebPort(ReplyBuf);
                FoundAddress = discovery::ReplyAddressText(ReplyBuf);
                Synchronize([this] { ShowFoundCamera(); });
            }
        }
    }
    close(Sock);
    Sock = -1;
    Idle.store(true);
}
