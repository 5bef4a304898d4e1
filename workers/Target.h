#pragma once
// A camera to work on, however it was named: given as "host[:port]", "http://host[:port]" or
// "https://host[:port]", read from a hosts file or found by discovery.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "camera/Address.h"

namespace fleet {

using camera::DefaultPort;
using camera::Scheme;
using camera::SchemeName;

// The camera's address (Resolved set by SettleByName) and what only the fleet knows of it.
struct Target : camera::Address {
    Target() = default;
    // In the order the front ends have always named a camera in.
    Target(std::string host, int32_t port, std::string interface = {},
           camera::Scheme scheme = camera::Scheme::Http)
        : camera::Address{std::move(host), port, scheme, {}}, Interface(std::move(interface)) {}

    // The interface discovery found it on, if it came from discovery.
    std::string Interface;
};

// "host", or "host:port" unless the port is 80: as the window lists cameras. An https camera
// is "https://host", with ":port" unless it is 443.
std::string TargetText(const Target& target);

// The longest host name the fleet takes (a DNS name's limit), and the longest line of a hosts
// file: anything longer is refused, never cut.
inline constexpr size_t MaxNameLength = 253;
inline constexpr size_t MaxHostsLine = 1024;

// Reads a camera address as the fleet's front ends take it, exactly one of "host",
// "host:port", "http://host[:port]" and "https://host[:port]" (scheme in any case, a lone
// trailing '/' allowed after one), the port 80 or 443 when left out. The host is an IPv4
// address as four decimal numbers or a DNS name (labels of letters, digits and '-', 1 to 63
// each, no '-' at either end; 253 in all). Everything else is refused, with why in error:
// credentials, a path, query or fragment, blanks, control bytes, bytes outside ASCII, text
// after the port, a port not from 1 to 65535. The one-camera window's looser rule is
// camera::ParseAddress.
bool ParseTarget(std::string_view text, Target& target);
bool ParseTarget(std::string_view text, Target& target, std::string& error);

// text as a message may name it: the password of "user:password@" written as "****".
std::string MaskedEntry(std::string_view text);

// One camera line of a hosts file.
struct HostsLine {
    size_t Number = 0;     // from 1
    std::string Text;      // trimmed; the first MaxHostsLine bytes of a longer line
    Target Camera;         // when Error is empty
    std::string Error;     // why the line names no camera
    bool TooLong = false;  // longer than MaxHostsLine: name the line, never show it
};

// The camera lines of a hosts file's text, each read by ParseTarget: one a line; lines are
// trimmed of blanks, tabs and CR, and empty ones and those starting with '#' are skipped. A
// line longer than MaxHostsLine (blanks counted, comment or not) is TooLong.
std::vector<HostsLine> ReadHostsText(std::string_view text);
// The trimmed texts of ReadHostsText's lines.
std::vector<std::string> ParseHostsText(std::string_view text);

}  // namespace fleet
