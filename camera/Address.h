#pragma once
// A camera's address and the user's proxy as values, read once by the window's rules, for the
// window's web client and the command line alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/Stop.h"

namespace camera {

// The longest host the web client's fields hold.
inline constexpr std::size_t MaxHostLength = 259;

enum class Scheme { Http, Https };

// "http" or "https".
const char* SchemeName(Scheme scheme);
// 80 or 443.
uint16_t DefaultPort(Scheme scheme);

// One camera's address from the text it was given in to the connection.
struct Address {
    // As written. Empty when the text names no host, or one longer than MaxHostLength (refused
    // rather than cut: a cut name is another host).
    std::string Host;
    // 1 to INT_MAX: a port above 65535 is kept as given.
    int32_t Port = 80;
    // Https: its requests go over TLS.
    camera::Scheme Scheme = Scheme::Http;
    // The dotted IPv4 address Host was looked up to once before the run, where every
    // connection straight to the camera goes; empty: each connection looks Host up.
    std::string Resolved = {};
};

// The window's address rule. The text ends at its first zero byte. The rightmost ':' that is
// followed by a digit decides: the digits after it (up to the first other character; a number
// beyond INT_MAX counts as INT_MAX) give the port when they are above 0, and the host is the text
// before that ':'. Otherwise (no such ':', or port 0) the whole text is the host and the port
// is 80. The scheme is Http, nothing resolved.
Address ParseAddress(std::string_view text);
// Where ParseAddress ends the host: the length of the text before the port suffix it takes,
// the whole length when it takes none.
std::size_t HostEnd(std::string_view text);

struct Proxy {
    std::string Host;
    int32_t Port = 80;
};

// The user's proxy setting (platform::ReadProxySetting) as host and port, without asking the
// proxy: "host:port" gives the port as strtol reads it (clamped to int), "host" port 80. None
// when the setting is unset or does not fit.
std::optional<Proxy> ProxySetting();
// Whether a connection to the proxy is established within the connect wait (5 s); stop ends
// the wait, as a failure.
bool ProxyAnswers(const Proxy& proxy, StopToken stop = {});
// The proxy camera requests go through: the setting, when the proxy answers; none otherwise.
std::optional<Proxy> DetectProxy(StopToken stop = {});

}  // namespace camera
