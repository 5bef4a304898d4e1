#include "workers/Target.h"

#include "camera/Address.h"

namespace fleet {

std::string TargetText(const Target& target) {
    if (target.Port == 80) return target.Host;
    return target.Host + ":" + std::to_string(target.Port);
}

bool ParseTarget(std::string_view text, Target& target) {
    const camera::Address address = camera::ParseAddress(text);
    if (address.Host.empty() || address.Port > 65535) return false;
    target.Host = address.Host;
    target.Port = static_cast<uint16_t>(address.Port);
    return true;
}

std::vector<std::string> ParseHostsText(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    std::vector<std::string> hosts;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const size_t first = line.find_first_not_of(blanks);
        if (first == std::string_view::npos) continue;
        line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
        if (line[0] == '#') continue;
        hosts.emplace_back(line);
    }
    return hosts;
}

}  // namespace fleet
