#include "platform/Proxy.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace platform {

bool ReadProxySetting(int32_t& proxyEnable, char* proxyServer, std::size_t serverSize) {
    proxyEnable = 0;
    if (proxyServer != nullptr && serverSize > 0) proxyServer[0] = '\0';

    const char* value = std::getenv("http_proxy");
    if (value == nullptr || value[0] == '\0') value = std::getenv("HTTP_PROXY");
    if (value == nullptr || value[0] == '\0') return false;

    // [scheme://][user[:password]@]host[:port][/path]: only host[:port] is kept.
    std::string_view text(value);
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        text.remove_prefix(scheme + 3);
    }
    text = text.substr(0, text.find_first_of("/?#"));
    if (const auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    if (text.empty()) return false;

    if (proxyServer == nullptr || text.size() + 1 > serverSize) return false;
    std::memcpy(proxyServer, text.data(), text.size());
    proxyServer[text.size()] = '\0';
    proxyEnable = 1;
    return true;
}

}  // namespace platform
