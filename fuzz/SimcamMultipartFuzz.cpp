// The simulated camera's upload body check. The input is a package: the body the tool's upload
// sends for it, checked as the camera does for a request of that Content-Length, is valid with
// the package's size and the tool's part head, fed whole and in pieces the input chooses. The
// input is also a body of its own, of arbitrary bytes: for its exact length, one byte less, and
// one more with the connection ending early, the verdict, error, size, part head and SHA-256 are
// the same fed whole and in pieces.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/Check.h"
#include "tools/simcam/Multipart.h"

namespace {

// The boundary of the tool's upload and the camera's reading of its request.
constexpr const char* kBoundary = "AsCg5y";

struct Outcome {
    bool done = false;
    bool valid = false;
    std::string error;
    uint64_t size = 0;
    std::string partHead;
    std::string sha256;

    bool operator==(const Outcome&) const = default;
};

// Piece lengths read from the end of the input: short ones (0 to 63 bytes) or a share of what
// is left.
std::vector<size_t> Pieces(const uint8_t* data, size_t size, size_t total) {
    FuzzedDataProvider provider(data, size);
    std::vector<size_t> pieces;
    size_t left = total;
    while (left > 0 && provider.remaining_bytes() > 0 && pieces.size() < 256) {
        const uint8_t b = provider.ConsumeIntegral<uint8_t>();
        const size_t piece = (b & 0x80) == 0 ? b & 0x3F : left * (b & 0x7F) / 127;
        pieces.push_back(std::min(piece, left));
        left -= pieces.back();
    }
    return pieces;
}

Outcome Check(const std::string& body, uint64_t length, bool endEarly,
              const std::vector<size_t>& pieces) {
    simcam::MultipartChecker checker(kBoundary, length, true);
    size_t at = 0;
    for (size_t piece : pieces) {
        const size_t n = std::min(piece, body.size() - at);
        checker.Feed(body.data() + at, n);
        at += n;
    }
    checker.Feed(body.data() + at, body.size() - at);
    if (endEarly) checker.EndEarly();
    Outcome o{checker.Done(), checker.Valid(),    checker.Error(),
              checker.Size(), checker.PartHead(), checker.Sha256()};
    FUZZ_CHECK(o.done);
    FUZZ_CHECK(o.valid == o.error.empty());
    return o;
}

// Exactly the bytes of the tool's upload body for a package.
std::string ToolPartHead(size_t size) {
    return "Content-Disposition: form-data; name=\"firmware.bin\"; filename=\"firmware.bin\"\r\n"
           "Content-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(size) + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    const std::string opening = std::string("--") + kBoundary + "\r\n";
    const std::string partHead = ToolPartHead(input.size());
    const std::string body = opening + partHead + input + opening;
    const Outcome sent = Check(body, body.size(), false, {});
    FUZZ_CHECK(sent.valid);
    FUZZ_CHECK(sent.size == input.size());
    FUZZ_CHECK(sent.partHead == partHead);
    FUZZ_CHECK(sent.sha256.size() == 64);
    FUZZ_CHECK(Check(body, body.size(), false, Pieces(data, size, body.size())) == sent);

    // The input as a body; each length in two splits.
    struct Length {
        uint64_t length;
        bool endEarly;
    };
    const Length lengths[] = {{size, false}, {size > 0 ? size - 1 : 0, false}, {size + 1, true}};
    for (const Length& l : lengths) {
        const Outcome whole = Check(input, l.length, l.endEarly, {});
        FUZZ_CHECK(Check(input, l.length, l.endEarly, Pieces(data, size, size)) == whole);
    }
    return 0;
}
