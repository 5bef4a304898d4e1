#pragma once
// A camera to work on, however it was named: given as "host[:port]", "http://host[:port]" or
// "https://host[:port]", read from a hosts file or found by discovery.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

enum class Scheme { Http, Https };

struct Target {
    std::string Host;
    uint16_t Port = 80;
    // The interface discovery found it on, if it came from discovery.
    std::string Interface;
    // Https: its requests go over TLS.
    fleet::Scheme Scheme = fleet::Scheme::Http;
    // The dotted IPv4 address Host resolved to before the run (SettleByName), which every
    // connection to the camera goes to; empty: each connection looks Host up.
    std::string Address = {};
};

// "http" or "https".
const char* SchemeName(Scheme scheme);
// 80 or 443.
uint16_t DefaultPort(Scheme scheme);

// "host", or "host:port" unless the port is 80: as the window lists cameras. An https camera
// is "https://host", with ":port" unless it is 443.
std::string TargetText(const Target& target);

// Reads text by the window's address rule (camera::ParseAddress). False for a refused or empty
// host, or a port above 65535. With "http://" or "https://" in front (in any case), the rest
// is an authority alone: host[:port], the port 80 or 443 when left out, a lone trailing '/'
// allowed; error (when given) says what is wrong.
bool ParseTarget(std::string_view text, Target& target);
bool ParseTarget(std::string_view text, Target& target, std::string& error);

// The hosts of a hosts file's text: one a line; lines are trimmed of blanks, tabs and CR, and
// empty ones and those starting with '#' are skipped.
std::vector<std::string> ParseHostsText(std::string_view text);

}  // namespace fleet
