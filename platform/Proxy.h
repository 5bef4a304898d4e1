#pragma once
// The current user's HTTP proxy setting. Here it is the http_proxy environment variable
// (else HTTP_PROXY); it stands in for the two values "ProxyEnable" and "ProxyServer".
#include <cstddef>
#include <cstdint>

namespace platform {

// Returns false when the variable is unset or empty (no proxy) or when its host and port do not
// fit serverSize bytes with the terminator (a value that does not fit). Otherwise proxyEnable is
// 1 and proxyServer holds "host:port" or "host": the scheme, user information and path removed.
bool ReadProxySetting(int32_t& proxyEnable, char* proxyServer, std::size_t serverSize);

}  // namespace platform
