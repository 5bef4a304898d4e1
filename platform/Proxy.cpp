#include "platform/Proxy.h"

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The length of "scheme://" at the start of text, or 0: its "://" must hold the first '/', '?'
// or '#' of the text. A "://" further on belongs to a path or query
// ("host:3128/?next=http://other") and names no proxy.
std::size_t SchemeLength(std::string_view text) {
    const std::size_t first = text.find_first_of("/?#");
    if (first == std::string_view::npos || first == 0) return 0;
    return text.substr(first - 1, 3) == "://" ? first + 2 : 0;
}

}  // namespace

bool ParseProxySetting(std::string_view text, int32_t& proxyEnable, char* proxyServer,
                       std::size_t serverSize) {
    proxyEnable = 0;
    if (proxyServer != nullptr && serverSize > 0) proxyServer[0] = '\0';

    text = text.substr(0, text.find('\0'));
    // [scheme://][user[:password]@]host[:port][/path]: only host[:port] is kept.
    text.remove_prefix(SchemeLength(text));
    text = text.substr(0, text.find_first_of("/?#"));
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    if (text.empty()) return false;

    if (proxyServer == nullptr || text.size() + 1 > serverSize) return false;
    std::memcpy(proxyServer, text.data(), text.size());
    proxyServer[text.size()] = '\0';
    proxyEnable = 1;
    return true;
}

bool ReadProxySetting(int32_t& proxyEnable, char* proxyServer, std::size_t serverSize) {
    const char* value = std::getenv("http_proxy");
    if (value == nullptr || value[0] == '\0') value = std::getenv("HTTP_PROXY");
    if (value == nullptr) value = "";
    return ParseProxySetting(value, proxyEnable, proxyServer, serverSize);
}

}  // namespace platform
