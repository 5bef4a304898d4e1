// The proxy setting's text parser: what it gives is a piece of the text, host[:port] without
// scheme, user information or path, that fits the field; nothing at all otherwise.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/Check.h"
#include "platform/Proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view text = input.substr(0, input.find('\0'));

    for (const size_t serverSize : {size_t{80}, size_t{8}, size_t{1}}) {
        char server[80];
        std::memset(server, 'x', sizeof server);
        int32_t enable = -1;
        const bool enabled = platform::ParseProxySetting(input, enable, server, serverSize);
        const size_t length = strnlen(server, serverSize);
        FUZZ_CHECK(length < serverSize);
        if (enabled) {
            const std::string_view host(server, length);
            FUZZ_CHECK(enable == 1);
            FUZZ_CHECK(length > 0);
            FUZZ_CHECK(fuzz::Contains(text, host));
            FUZZ_CHECK(host.find_first_of("/?#@") == std::string_view::npos);
        } else {
            FUZZ_CHECK(enable == 0);
            FUZZ_CHECK(length == 0);
        }
    }
    int32_t enable = -1;
    FUZZ_CHECK(!platform::ParseProxySetting(input, enable, nullptr, 0) && enable == 0);
    return 0;
}
