// A datagram as the discovery exchange takes it: the first two input bytes are the sequence of
// the request (low byte first), the rest is the datagram. Only one of exactly the reply's size
// can be accepted, and an accepted one carries the magic, the reply type, a zero status and the
// sequence. The same bytes cut or zero-padded to the reply's size go through the reply tests and
// the camera target the reply names, listed as the window lists it: always a dotted address, the
// web port after it only when it is neither 80 nor 0, never more than "255.255.255.255:65535".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "workers/Discovery.h"

namespace {

constexpr size_t kReply = discovery::ReplySize;

bool Passes(const uint8_t* d, uint16_t sequence) {
    return std::memcmp(d, "KRAE", 4) == 0 && d[8] == 0x0B && d[23] == 0 && d[24] == 0 &&
           d[11] == (sequence & 0xFF) && d[12] == (sequence >> 8);
}

// Reads a decimal number without sign or leading zeros from the front of text.
bool TakeNumber(std::string_view& text, unsigned& value) {
    size_t n = 0;
    value = 0;
    while (n < text.size() && n < 5 && text[n] >= '0' && text[n] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[n] - '0');
        ++n;
    }
    if (n == 0 || (n > 1 && text[0] == '0')) return false;
    text.remove_prefix(n);
    return true;
}

void CheckAddressText(const uint8_t (&reply)[kReply]) {
    const fleet::Target target = discovery::ReplyTarget(discovery::Reply{reply, 0, 0}, {});
    FUZZ_CHECK(target.Port != 0 && target.Interface.empty());
    const std::string text = fleet::TargetText(target);
    FUZZ_CHECK(text.size() <= 21);
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        unsigned octet = 0;
        FUZZ_CHECK(TakeNumber(rest, octet));
        FUZZ_CHECK(octet == reply[13 + i]);
        if (i < 3) {
            FUZZ_CHECK(!rest.empty() && rest[0] == '.');
            rest.remove_prefix(1);
        }
    }
    const unsigned port = reply[299] | (reply[300] << 8);
    FUZZ_CHECK(discovery::ReplyWebPort(reply) == port);
    if (port == 80 || port == 0) {
        FUZZ_CHECK(rest.empty());
    } else {
        FUZZ_CHECK(!rest.empty() && rest[0] == ':');
        rest.remove_prefix(1);
        unsigned shown = 0;
        FUZZ_CHECK(TakeNumber(rest, shown) && rest.empty());
        FUZZ_CHECK(shown == port);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint16_t sequence = static_cast<uint16_t>(data[0] | (data[1] << 8));
    const uint8_t* datagram = data + 2;
    const size_t length = size - 2;

    const bool accepted = discovery::AcceptDatagram(datagram, length, sequence);
    FUZZ_CHECK(accepted == (length == kReply && Passes(datagram, sequence)));

    uint8_t reply[kReply] = {};
    std::memcpy(reply, datagram, length < kReply ? length : kReply);
    const bool passes = Passes(reply, sequence);
    FUZZ_CHECK(discovery::AcceptReply(reply, sequence) == passes);
    FUZZ_CHECK(discovery::AcceptDatagram(reply, kReply, sequence) == passes);
    // A shorter or longer datagram holding the same reply is still refused.
    FUZZ_CHECK(!discovery::AcceptDatagram(reply, kReply - 1, sequence));
    CheckAddressText(reply);
    return 0;
}
