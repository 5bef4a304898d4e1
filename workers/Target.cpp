#include "workers/Target.h"

#include <cctype>

#include "camera/Address.h"

namespace fleet {

const char* SchemeName(Scheme scheme) {
    return scheme == Scheme::Https ? "https" : "http";
}

uint16_t DefaultPort(Scheme scheme) {
    return scheme == Scheme::Https ? 443 : 80;
}

std::string TargetText(const Target& target) {
    if (target.Scheme == Scheme::Https) {
        std::string text = "https://" + target.Host;
        // Appended piece by piece: GCC 12's -Wrestrict misjudges ":" + a temporary at -O2.
        if (target.Port != 443) {
            text += ':';
            text += std::to_string(target.Port);
        }
        return text;
    }
    if (target.Port == 80) return target.Host;
    return target.Host + ":" + std::to_string(target.Port);
}

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

// The authority after "scheme://": host[:port] and nothing else. Credentials are refused
// outright: they would stand on a command line or in a file, and go nowhere.
bool ParseAuthority(std::string_view text, Scheme scheme, Target& target, std::string& error) {
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const size_t bad = text.find_first_of("/?#@[] \t");
    if (bad != std::string_view::npos) {
        error = text[bad] == '@'   ? "no user or password in a camera address"
                : text[bad] == '[' ? "IPv6 addresses are not supported"
                : text[bad] == ']' ? "IPv6 addresses are not supported"
                : text[bad] == '/' || text[bad] == '?' || text[bad] == '#'
                    ? "a camera address takes no path, only host[:port]"
                    : "blanks in a camera address";
        return false;
    }
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            error = "control characters in a camera address";
            return false;
        }
    }
    const size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    uint32_t port = DefaultPort(scheme);
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        port = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9' || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (digits.empty() || port == 0 || port > 65535) {
            error = "the port must be a number from 1 to 65535";
            return false;
        }
    }
    if (host.empty() || host.size() > camera::MaxHostLength) {
        error = host.empty() ? "no host" : "the host name is too long";
        return false;
    }
    target.Host = host;
    target.Port = static_cast<uint16_t>(port);
    target.Scheme = scheme;
    return true;
}

}  // namespace

bool ParseTarget(std::string_view text, Target& target) {
    std::string error;
    return ParseTarget(text, target, error);
}

bool ParseTarget(std::string_view text, Target& target, std::string& error) {
    error.clear();
    for (const Scheme scheme : {Scheme::Http, Scheme::Https}) {
        const std::string prefix = std::string(SchemeName(scheme)) + "://";
        if (StartsWithNoCase(text, prefix)) {
            return ParseAuthority(text.substr(prefix.size()), scheme, target, error);
        }
    }
    if (text.find("://") != std::string_view::npos) {
        error = "only http:// and https:// cameras are supported";
        return false;
    }
    const camera::Address address = camera::ParseAddress(text);
    if (address.Host.empty() || address.Port > 65535) {
        error = address.Port > 65535 ? "the port must be a number from 1 to 65535"
                                     : "no host, or a host name too long";
        return false;
    }
    target.Host = address.Host;
    target.Port = static_cast<uint16_t>(address.Port);
    target.Scheme = Scheme::Http;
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
