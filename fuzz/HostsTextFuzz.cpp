// A hosts file's text: every host is a whole line of it, trimmed, neither empty nor a comment,
// in the order of the lines; written back one a line, the hosts read the same again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "workers/Target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> hosts = fleet::ParseHostsText(text);

    size_t lines = 1;
    for (const char c : text) lines += c == '\n';
    FUZZ_CHECK(hosts.size() <= lines);

    constexpr std::string_view blanks = " \t\r";
    size_t from = 0;
    std::string written;
    for (const std::string& host : hosts) {
        FUZZ_CHECK(!host.empty() && host[0] != '#');
        FUZZ_CHECK(host.find('\n') == std::string::npos);
        FUZZ_CHECK(blanks.find(host.front()) == std::string_view::npos);
        FUZZ_CHECK(blanks.find(host.back()) == std::string_view::npos);
        const size_t at = text.find(host, from);
        FUZZ_CHECK(at != std::string_view::npos);
        from = at + host.size();
        written += host + "\n";
    }
    FUZZ_CHECK(fleet::ParseHostsText(written) == hosts);
    return 0;
}
