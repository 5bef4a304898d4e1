// A camera address by the window's rule, as a value: the host is the text's own beginning and
// fits the client's fields, the port is positive and comes from the rightmost ':' followed by
// digits; the window's SetTarget reads the same host and port and cuts its text where the rule
// ends the host; the fleet's front ends take exactly host[:port] and http(s)://host[:port]
// (an IPv4 address or a DNS name, a port up to 65535): nothing taken holds a control byte, a
// blank, '@', '?', '#' or a path, and every taken address is listed so that it reads back as the
// same target.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "camera/Address.h"
#include "camera/HttpCGI.h"
#include "fuzz/Check.h"
#include "workers/Target.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string_view text = std::string_view(input).substr(0, input.find('\0'));

    const camera::Address address = camera::ParseAddress(input);
    const size_t end = camera::HostEnd(input);
    FUZZ_CHECK(end <= text.size());
    FUZZ_CHECK(address.Port > 0);
    FUZZ_CHECK(address.Host.size() <= camera::MaxHostLength);
    FUZZ_CHECK(address.Host == (end <= camera::MaxHostLength ? text.substr(0, end) : ""));
    if (end < text.size()) {
        FUZZ_CHECK(text[end] == ':' && IsDigit(text[end + 1]));
        // The rightmost such ':'.
        for (size_t i = end + 1; i + 1 < text.size(); ++i) {
            FUZZ_CHECK(!(text[i] == ':' && IsDigit(text[i + 1])));
        }
        long long digits = 0;
        for (size_t i = end + 1; i < text.size() && IsDigit(text[i]) && digits <= INT_MAX; ++i) {
            digits = digits * 10 + (text[i] - '0');
        }
        FUZZ_CHECK(address.Port == (digits > INT_MAX ? INT_MAX : digits));
    } else {
        FUZZ_CHECK(address.Port == 80);
    }

    auto window = std::make_unique<THttpCGI>();
    window->ProxyMode = 0;
    std::string work(text);
    window->SetTarget(work.data());
    FUZZ_CHECK(address.Host == window->CameraHost);
    FUZZ_CHECK(address.Port == window->CameraPort);
    FUZZ_CHECK(std::strlen(work.c_str()) == end);

    // The fleet's front ends: exactly host[:port] or http(s)://host[:port]. What is taken holds
    // no byte outside a host name, a ':' and the port, and reads back as the same target.
    fleet::Target target;
    std::string error;
    const bool taken = fleet::ParseTarget(input, target, error);
    FUZZ_CHECK(taken == error.empty());
    if (taken) {
        FUZZ_CHECK(!target.Host.empty() && target.Host.size() <= fleet::MaxNameLength);
        for (const char c : target.Host) {
            FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
                       c == '.');
        }
        FUZZ_CHECK(target.Port > 0);
        // Nothing of what was taken was cut away or ignored.
        for (size_t i = 0; i < input.size(); ++i) {
            const auto byte = static_cast<unsigned char>(input[i]);
            FUZZ_CHECK(byte > 0x20 && byte < 0x7f);
            FUZZ_CHECK(input[i] != '@' && input[i] != '?' && input[i] != '#');
        }
        const size_t scheme = input.find("://");
        std::string_view rest = input;
        if (scheme != std::string::npos) {
            rest.remove_prefix(scheme + 3);
            if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        }
        FUZZ_CHECK(rest.find('/') == std::string_view::npos);
        const std::string againText = fleet::TargetText(target);
        fleet::Target again;
        FUZZ_CHECK(fleet::ParseTarget(againText, again));
        FUZZ_CHECK(again.Host == target.Host && again.Port == target.Port &&
                   again.Scheme == target.Scheme);
        FUZZ_CHECK(fleet::MaskedEntry(input) == input);
    }
    // A password never survives the masking.
    const std::string masked = fleet::MaskedEntry(input);
    if (masked != input) {
        FUZZ_CHECK(masked.find("****@") != std::string::npos);
    }
    return 0;
}
