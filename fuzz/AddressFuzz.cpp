// A camera address by the window's rule, as a value: the host is the text's own beginning and
// fits the client's fields, the port is positive and comes from the rightmost ':' followed by
// digits; the window's SetTarget reads the same host and port and cuts its text where the rule
// ends the host; the command line takes exactly the addresses with a host and a port up to
// 65535, and lists a host without ':' so that it reads back the same; with http:// or https://
// in front it takes a bare authority only, and lists it so that it reads back the same.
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

    // The command line: a scheme in front makes the rest an authority alone; another scheme is
    // refused; without one, the window's rule.
    fleet::Target target;
    std::string error;
    const bool taken = fleet::ParseTarget(input, target, error);
    FUZZ_CHECK(taken == error.empty());
    const auto lower = [](std::string_view t) {
        std::string out(t.substr(0, 8));
        for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return out;
    };
    const bool https = lower(input).rfind("https://", 0) == 0;
    const bool http = lower(input).rfind("http://", 0) == 0;
    if (http || https) {
        if (taken) {
            FUZZ_CHECK(target.Scheme == (https ? fleet::Scheme::Https : fleet::Scheme::Http));
            FUZZ_CHECK(!target.Host.empty() && target.Host.size() <= camera::MaxHostLength);
            FUZZ_CHECK(target.Host.find_first_of(":/?#@[] \t") == std::string::npos);
            FUZZ_CHECK(target.Port > 0);
            fleet::Target again;
            FUZZ_CHECK(fleet::ParseTarget(fleet::TargetText(target), again));
            FUZZ_CHECK(again.Host == target.Host && again.Port == target.Port &&
                       again.Scheme == target.Scheme);
        }
    } else if (input.find("://") != std::string::npos) {
        FUZZ_CHECK(!taken);
    } else {
        FUZZ_CHECK(taken == (!address.Host.empty() && address.Port <= 65535));
        if (taken) {
            FUZZ_CHECK(target.Host == address.Host && target.Port == address.Port);
            FUZZ_CHECK(target.Scheme == fleet::Scheme::Http);
            if (target.Host.find(':') == std::string::npos) {
                fleet::Target again;
                FUZZ_CHECK(fleet::ParseTarget(fleet::TargetText(target), again));
                FUZZ_CHECK(again.Host == target.Host && again.Port == target.Port);
            }
        }
    }
    return 0;
}
