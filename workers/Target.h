#pragma once
// A camera to work on, however it was named: given as "host[:port]", read from a hosts file or
// found by discovery.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

struct Target {
    std::string Host;
    uint16_t Port = 80;
    // The interface discovery found it on, if it came from discovery.
    std::string Interface;
};

// "host", or "host:port" unless the port is 80: as the window lists cameras.
std::string TargetText(const Target& target);

// Reads text by the window's address rule (camera::ParseAddress). False for a refused or empty
// host, or a port above 65535.
bool ParseTarget(std::string_view text, Target& target);

// The hosts of a hosts file's text: one a line; lines are trimmed of blanks, tabs and CR, and
// empty ones and those starting with '#' are skipped.
std::vector<std::string> ParseHostsText(std::string_view text);

}  // namespace fleet
