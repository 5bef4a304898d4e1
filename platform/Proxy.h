#pragma once
// The current user's HTTP proxy setting. Here it is the http_proxy environment variable
// (else HTTP_PROXY); it stands in for the two values "ProxyEnable" and "ProxyServer".
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// Returns false when the variable is unset or empty (no proxy) or when its host and port do not
// fit serverSize bytes with the terminator (a value that does not fit). Otherwise proxyEnable is
// 1 and proxyServer holds "host:port" or "host": the scheme, user information and path removed.
bool ReadProxySetting(int32_t& proxyEnable, char* proxyServer, std::size_t serverSize);

// The same for a given text, [scheme://][user[:password]@]host[:port][/path][?query][#part],
// which ends at its first zero byte, as an environment value does. A scheme is taken only at the
// start: its "://" holds the first '/', '?' or '#' of the text. Host and port are what comes
// before the first '/', '?' or '#' after it, less the user information up to the last '@'.
// proxyServer is always terminated (serverSize > 0) and holds an unchanged piece of text, or
// nothing.
bool ParseProxySetting(std::string_view text, int32_t& proxyEnable, char* proxyServer,
                       std::size_t serverSize);

}  // namespace platform
