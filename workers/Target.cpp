/*
 * Turns the text that names a camera into a Target and back. ReadHostsText splits a hosts file
 * into lines and hands each to ParseTarget, which strips the scheme, lets RefusedByte reject bytes
 * that no address holds, reads the port and leaves the host to CheckHost. That order matters:
 * CheckHost tests only lengths, dashes and number forms and relies on the bytes having been
 * checked before it. Errors travel as strings, an empty one meaning success, and the target is
 * written only once everything has passed.
 */
#include "workers/Target.h"

#include <algorithm>
#include <cctype>

#include "net/Lookup.h"

namespace fleet {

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

// Only text is lowered, so prefix must already be in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // tolower is undefined for negative values other than EOF, hence the cast.
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    }
    return true;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsHostByte(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// C0, DEL, a C1 control written as UTF-8 (0xC2 0x80-0x9F) or raw (0x80-0x9F).
bool ControlAt(std::string_view text, size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)) return true;
    return byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9f;
}

// Why the first byte of text that no address holds is there; empty when there is none.
std::string RefusedByte(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (ControlAt(text, i)) return "control characters in a camera address";
    }
    // A full pass for '@' comes before the path test, so "bob:a/b@cam" is refused for its password
    // and not for the '/'.
    for (const char c : text) {
        if (c == '@') return "no user or password in a camera address";
    }
    for (const char c : text) {
        if (c == '/' || c == '?' || c == '#')
            return "a camera address takes no path, only host[:port]";
        if (c == ' ') return "blanks in a camera address";
        if (c == '[' || c == ']') return "IPv6 addresses are not supported";
        if (c != ':' && !IsHostByte(c)) {
            return "a host is an IPv4 address or a DNS name: letters, digits, '-' and '.'";
        }
    }
    return {};
}

// A name of digits and dots, or one the resolver would read as a number (inet_aton takes
// "127.1", "0x7f.1" and octal "010.0.0.1"): only the four decimal numbers 0-255, none with a
// leading zero, name an IPv4 address; anything else looking like one is refused rather than
// guessed.
bool LooksNumeric(std::string_view host) {
    const size_t lastDot = host.rfind('.');
    const std::string_view last =
        lastDot == std::string_view::npos ? host : host.substr(lastDot + 1);
    // A last label of digits alone counts as a number: "cam.5" is held to the four-number rule and
    // refused.
    bool digits = !last.empty();
    for (const char c : last) digits = digits && IsDigit(c);
    if (digits) return true;
    std::string unused;
    return net::DottedIPv4(std::string(host).c_str(), unused);
}

bool DottedQuad(std::string_view host) {
    int parts = 0;
    while (true) {
        const size_t dot = host.find('.');
        const std::string_view part = host.substr(0, dot);
        // Three digits at most keep value within 999, and a lone "0" passes where "010" does not.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (const char c : part) {
            if (!IsDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        // Counts the part just read, so a fifth one ends the check at once.
        if (value > 255 || ++parts > 4) return false;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// Empty when host is an IPv4 address in dotted form or a DNS name; why not otherwise.
std::string CheckHost(std::string_view host) {
    if (host.empty()) return "no host";
    if (host.size() > MaxNameLength) return "the host name is too long";
    if (LooksNumeric(host)) {
        return DottedQuad(host) ? std::string()
                                : "an IPv4 address is four numbers 0-255 (no leading zeros)";
    }
    size_t from = 0;
    while (true) {
        const size_t dot = host.find('.', from);
        // Without a further dot the count is larger than what is left, and substr stops at the
        // end. A trailing dot, as in "cam.", leaves an empty last label and is refused.
        const std::string_view label = host.substr(from, dot - from);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return "each part of a host name has 1 to 63 characters and neither starts nor ends "
                   "with '-'";
        }
        if (dot == std::string_view::npos) return {};
        from = dot + 1;
    }
}

}  // namespace

bool ParseTarget(std::string_view text, Target& target) {
    std::string error;
    return ParseTarget(text, target, error);
}

bool ParseTarget(std::string_view text, Target& target, std::string& error) {
    error.clear();
    Scheme scheme = Scheme::Http;
    bool schemed = false;
    for (const Scheme s : {Scheme::Http, Scheme::Https}) {
        const std::string prefix = std::string(SchemeName(s)) + "://";
        if (StartsWithNoCase(text, prefix)) {
            text.remove_prefix(prefix.size());
            scheme = s;
            schemed = true;
            break;
        }
    }
    if (!schemed && text.find("://") != std::string_view::npos) {
        error = "only http:// and https:// cameras are supported";
        return false;
    }
    if (schemed && !text.empty() && text.back() == '/') text.remove_suffix(1);
    error = RefusedByte(text);
    if (!error.empty()) return false;
    const size_t colon = text.find(':');
    uint32_t port = DefaultPort(scheme);
    if (colon != std::string_view::npos) {
        const std::string_view digits = text.substr(colon + 1);
        port = 0;
        for (const char c : digits) {
            // The limit is tested before each further digit, so port never exceeds 655359 and
            // cannot wrap. "655360" stops at its last digit with port at 65536, and an empty port,
            // as in "cam:", stays 0; both are refused below.
            if (!IsDigit(c) || port > 65535) {
                port = 0;
                break;
            }
            port = port * 10 + static_cast<uint32_t>(c - '0');
        }
        if (port == 0 || port > 65535) {
            error = "the port must be a number from 1 to 65535";
            return false;
        }
    }
    const std::string_view host = text.substr(0, colon);
    error = CheckHost(host);
    if (!error.empty()) return false;
    target.Host = host;
    target.Port = static_cast<int32_t>(port);
    target.Scheme = scheme;
    return true;
}

std::string MaskedEntry(std::string_view text) {
    std::string out(text);
    const size_t at = out.rfind('@');
    if (at == std::string::npos) return out;
    const size_t scheme = out.find("://");
    // Starts past the scheme, whose own ':' would otherwise be taken for the one before the
    // password.
    const size_t start = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
    const size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > at) return out;
    out.replace(colon + 1, at - colon - 1, "****");
    return out;
}

std::vector<HostsLine> ReadHostsText(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    std::vector<HostsLine> lines;
    size_t number = 0;
    while (!text.empty()) {
        // Skipped lines are counted too, so Number is the line's place in the whole text.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Measured before trimming: a reader may stop at the first MaxHostsLine + 1 bytes of a
        // line and still be told the same.
        const bool tooLong = line.size() > MaxHostsLine;
        const size_t first = line.find_first_not_of(blanks);
        // A blank line over the limit is still reported, with its blanks left untrimmed.
        if (first == std::string_view::npos && !tooLong) continue;
        if (first != std::string_view::npos) {
            line = line.substr(first, line.find_last_not_of(blanks) - first + 1);
            if (line[0] == '#' && !tooLong) continue;
        }
        HostsLine entry;
        entry.Number = number;
        if (tooLong) {
            entry.Text = line.substr(0, std::min(line.size(), MaxHostsLine));
            entry.Error = "the line is longer than " + std::to_string(MaxHostsLine) + " bytes";
            entry.TooLong = true;
        } else {
            entry.Text = line;
            // The result can be ignored: a refused line has its reason in Error and leaves Camera
            // at its defaults.
            ParseTarget(line, entry.Camera, entry.Error);
        }
        lines.push_back(std::move(entry));
    }
    return lines;
}

// Lines that ParseTarget refused are kept, so the list may hold texts that name no camera.
std::vector<std::string> ParseHostsText(std::string_view text) {
    std::vector<std::string> hosts;
    for (HostsLine& line : ReadHostsText(text)) hosts.push_back(std::move(line.Text));
    return hosts;
}

}  // namespace fleet
