// The simulated camera's request head reader and request line parser. Input: the bytes of a
// connection, then up to 16 piece lengths and their count, then the head limit (the last values
// are read from the end of the input). The bytes go in whole, in the pieces the input chooses
// and one by one: each time the head, Done and TooLong, the bytes left over for the body and
// the parsed request are the same, and are what the bytes alone say: the head is everything up
// to the first CR LF CR LF when that ends within the limit, and it never exceeds the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/Check.h"
#include "tools/simcam/HttpText.h"

namespace {

struct Outcome {
    bool done = false;
    bool tooLong = false;
    std::string head;
    size_t taken = 0;
    std::string rest;  // what Feed left: the body's first bytes
    std::optional<simcam::Request> request;
};

bool SameRequest(const std::optional<simcam::Request>& a, const std::optional<simcam::Request>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->head == b->head && a->method == b->method && a->path == b->path &&
           a->query == b->query && a->line == b->line;
}

bool Same(const Outcome& a, const Outcome& b) {
    return a.done == b.done && a.tooLong == b.tooLong && a.head == b.head && a.taken == b.taken &&
           a.rest == b.rest && SameRequest(a.request, b.request);
}

Outcome Read(const std::string& bytes, const std::vector<size_t>& pieces, size_t limit) {
    simcam::RequestHeadReader reader(limit);
    Outcome o;
    size_t at = 0;
    auto feed = [&](size_t n) {
        const size_t taken = reader.Feed(bytes.data() + at, n);
        FUZZ_CHECK(taken <= n);
        FUZZ_CHECK(reader.Head().size() <= limit);
        o.taken += taken;
        o.rest.append(bytes, at + taken, n - taken);
        at += n;
    };
    for (size_t piece : pieces) feed(std::min(piece, bytes.size() - at));
    feed(bytes.size() - at);
    o.done = reader.Done();
    o.tooLong = reader.TooLong();
    FUZZ_CHECK(!(o.done && o.tooLong));
    if (o.done) {
        o.head = reader.Head();
        o.request = simcam::ParseRequest(o.head);
    }
    return o;
}

// What the reader must make of the bytes, whatever the split.
Outcome Expected(const std::string& bytes, size_t limit) {
    Outcome o;
    const size_t end = bytes.find("\r\n\r\n");
    if (end != std::string::npos && end + 4 <= limit) {
        o.done = true;
        o.head = bytes.substr(0, end + 4);
        o.taken = end + 4;
    } else if (bytes.size() >= limit) {
        o.tooLong = true;
        o.taken = limit;
    } else {
        o.taken = bytes.size();
    }
    o.rest = bytes.substr(o.taken);
    return o;
}

void CheckRequest(const Outcome& o) {
    if (!o.request) return;
    const simcam::Request& r = *o.request;
    FUZZ_CHECK(r.head == o.head);
    FUZZ_CHECK(o.head.compare(0, r.line.size(), r.line) == 0);
    FUZZ_CHECK(o.head.compare(r.line.size(), 2, "\r\n") == 0);
    FUZZ_CHECK(r.line.compare(0, r.method.size(), r.method) == 0);
    FUZZ_CHECK(r.line.size() > r.method.size() && r.line[r.method.size()] == ' ');
    FUZZ_CHECK(!r.path.empty() && r.path[0] == '/');
    FUZZ_CHECK(r.path.find('?') == std::string::npos);
    std::string target = r.path;
    if (!r.query.empty()) target += "?" + r.query;
    FUZZ_CHECK(fuzz::Contains(r.line, target));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const size_t limit = provider.ConsumeIntegralInRange<size_t>(0, 2048);
    std::vector<size_t> pieces(provider.ConsumeIntegralInRange<size_t>(0, 16));
    for (size_t& piece : pieces) piece = provider.ConsumeIntegralInRange<size_t>(0, 4096);
    const std::string bytes = provider.ConsumeRemainingBytesAsString();

    const Outcome expected = Expected(bytes, limit);
    const Outcome whole = Read(bytes, {}, limit);
    FUZZ_CHECK(whole.done == expected.done && whole.tooLong == expected.tooLong);
    FUZZ_CHECK(whole.head == expected.head && whole.taken == expected.taken);
    FUZZ_CHECK(whole.rest == expected.rest);
    CheckRequest(whole);

    FUZZ_CHECK(Same(Read(bytes, pieces, limit), whole));
    FUZZ_CHECK(Same(Read(bytes, std::vector<size_t>(bytes.size(), 1), limit), whole));
    return 0;
}
