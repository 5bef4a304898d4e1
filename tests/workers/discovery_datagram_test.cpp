/*
 * Checks how the discovery code builds its search request, judges a reply, and turns a reply into
 * a camera address and display text, all on byte arrays in memory without a socket. The reply
 * tests start from one valid reply and alter chosen fields, so a wrong result points at what was
 * altered. Expected bytes and texts are written out by hand, which makes these tests a record of
 * the wire layout: sequence and port stand low byte first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "workers/Discovery.h"

namespace {

using Reply = uint8_t[discovery::ReplySize];

// A reply that passes every test for sequence 0x1234: camera 192.168.0.30, web port 80.
void MakeReply(Reply& r) {
    // Zeros count as valid values here: the status bytes 23 and 24 must be zero for acceptance,
    // and byte 300 is the port's high byte.
    std::memset(r, 0, sizeof r);
    std::memcpy(r, "KRAE", 4);
    r[7] = 0x01;
    r[8] = 0x0B;
    r[9] = 0x01;
    r[11] = 0x34;
    r[12] = 0x12;
    const uint8_t address[4] = {192, 168, 0, 30};
    std::memcpy(r + 13, address, 4);
    r[299] = 80;
}

TEST(DiscoveryRequest, BytesForEachSequence) {
    const uint8_t fixed[discovery::RequestSize] = {
        'K',  'R',  'A',  'E',  0x00, 0x00, 0x00, 0x01, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct Case {
        uint32_t counter;
        uint8_t low, high;
    };
    const Case cases[] = {{1, 0x01, 0x00},         {255, 0xFF, 0x00},   {256, 0x00, 0x01},
                          {65535, 0xFF, 0xFF},     {65536, 0x00, 0x00}, {65537, 0x01, 0x00},
                          {0xFFFFFFFF, 0xFF, 0xFF}};
    uint8_t buf[discovery::RequestSize];
    // A nonzero fill shows up any byte that InitRequest fails to write, since the whole buffer is
    // compared.
    std::memset(buf, 0xAA, sizeof buf);
    discovery::InitRequest(buf);
    EXPECT_EQ(0, std::memcmp(buf, fixed, sizeof buf));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.counter);
        // The buffer is reused between cases, so both bytes must be overwritten: after 255 (FF
        // 00), 256 must give 00 01. Counters above 16 bits wrap, so 65536 gives 00 00.
        discovery::SetRequestSequence(buf, c.counter);
        uint8_t expected[discovery::RequestSize];
        std::memcpy(expected, fixed, sizeof expected);
        expected[11] = c.low;
        expected[12] = c.high;
        EXPECT_EQ(0, std::memcmp(buf, expected, sizeof buf));
    }
}

TEST(DiscoveryReply, AcceptanceTests) {
    struct Case {
        const char* name;
        std::function<void(Reply&)> change;
        uint16_t sequence;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](Reply&) {}, 0x1234, true},
        {"magic first byte", [](Reply& r) { r[0] = 'L'; }, 0x1234, false},
        {"magic last byte", [](Reply& r) { r[3] = 'F'; }, 0x1234, false},
        {"type 10", [](Reply& r) { r[8] = 0x0A; }, 0x1234, false},
        {"status 01 00", [](Reply& r) { r[23] = 1; }, 0x1234, false},
        {"status 00 01", [](Reply& r) { r[24] = 1; }, 0x1234, false},
        {"earlier sequence", [](Reply&) {}, 0x1235, false},
        {"sequence bytes swapped", [](Reply&) {}, 0x3412, false},
        {"unexamined fields",
         [](Reply& r) {
             // Together these fills cover bytes 4-7, 9-10, 17-22, 25-298 and 301-540. What stays
             // intact is the magic, the type, the sequence, the address, the status and the port.
             std::memset(r + 4, 0x77, 4);
             r[9] = r[10] = 0x55;
             std::memset(r + 17, 0x66, 6);
             std::memset(r + 25, 0x99, 274);
             std::memset(r + 301, 0x99, 240);
         },
         0x1234, true},
        {"sequence 0 echoed", [](Reply& r) { r[11] = r[12] = 0; }, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r;
        MakeReply(r);
        c.change(r);
        EXPECT_EQ(c.accepted, discovery::AcceptReply(r, c.sequence));
    }
}

TEST(DiscoveryReply, AddressText) {
    struct Case {
        uint8_t address[4];
        uint8_t port[2];
        const char* text;
    };
    // The port is read low byte first: 90 1F is 0x1F90, or 8080, while 00 50 is 0x5000, or 20480.
    // Port 80 is left out of the text.
    const Case cases[] = {
        {{10, 0, 0, 7}, {0x50, 0x00}, "10.0.0.7"},
        {{10, 0, 0, 7}, {0x00, 0x50}, "10.0.0.7:20480"},
        {{10, 0, 0, 7}, {0x00, 0x00}, "10.0.0.7"},  // no odd "address:0" name for the resolver
        {{10, 0, 0, 7}, {0x90, 0x1F}, "10.0.0.7:8080"},
        {{255, 255, 255, 255}, {0xFF, 0xFF}, "255.255.255.255:65535"},
        {{0, 0, 0, 0}, {0x50, 0x00}, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reply r;
        MakeReply(r);
        std::memcpy(r + 13, c.address, 4);
        std::memcpy(r + 299, c.port, 2);
        // The outlet list is empty although the reply names outlet 0, so the lookup must cope with
        // an index beyond the list.
        EXPECT_EQ(c.text, fleet::TargetText(discovery::ReplyTarget(discovery::Reply{r, 0, 0}, {})));
    }
}

// The camera a reply names: its web port 0 means 80; the interface comes from the index the
// reply arrived on, else from the outlet's label.
TEST(DiscoveryReply, Target) {
    Reply r;
    MakeReply(r);
    r[299] = 0;
    std::vector<discovery::Outlet> outlets(2);
    outlets[1].Interface = "eth1";
    const fleet::Target byLabel = discovery::ReplyTarget(discovery::Reply{r, 1, 0}, outlets);
    EXPECT_EQ("192.168.0.30", byLabel.Host);
    EXPECT_EQ(80, byLabel.Port);
    EXPECT_EQ("eth1", byLabel.Interface);
    // Index 1 is loopback on Linux.
    const fleet::Target byIndex = discovery::ReplyTarget(discovery::Reply{r, 1, 1}, outlets);
    EXPECT_EQ("lo", byIndex.Interface);
    // Outlet 0 has no label and the arrival index is 0, so neither source gives an interface and
    // the name stays empty.
    EXPECT_EQ("", discovery::ReplyTarget(discovery::Reply{r, 0, 0}, outlets).Interface);
}

TEST(DiscoveryReply, FoundText) {
    EXPECT_EQ("Found 0 Camera", discovery::FoundText(0));
    EXPECT_EQ("Found 12 Camera", discovery::FoundText(12));
    // The newer front ends' words agree with the count.
    EXPECT_EQ("Found 0 cameras", discovery::FoundCameras(0));
    EXPECT_EQ("Found 1 camera", discovery::FoundCameras(1));
    EXPECT_EQ("Found 2 cameras", discovery::FoundCameras(2));
}

}  // namespace
