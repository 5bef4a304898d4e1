// Request heads, header fields, credentials, queries and the answer texts.
#include "tools/simcam/HttpText.h"

#include <algorithm>
#include <cstdio>

namespace simcam {
namespace {

// Changes ASCII letters only, whatever the locale.
char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Gathers six bits per character and emits a byte whenever eight are there. Padding is optional,
// and one character outside the alphabet, a space included, refuses the whole text.
std::optional<std::string> DecodeBase64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TWE" (19, 22, 4), the second character makes 12 bits and emits 0x4D, keeping 4;
            // the third makes 10 and emits 0x61, giving "Ma". The last 2 bits are dropped. Old
            // bits left in acc are masked off here.
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string PercentDecode(std::string_view s) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')                         ? c - '0'
               : (LowerChar(c) >= 'a' && LowerChar(c) <= 'f') ? LowerChar(c) - 'a' + 10
                                                              : -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // An incomplete or non-hex escape is copied as it stands: "%41" becomes "A", while "%4"
        // and "%zz" stay unchanged. A plus sign is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    }
    return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The result is a view into head, so it is valid only as long as the caller's text is.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
    size_t pos = head.find("\r\n");  // skip the first line
    if (pos == std::string_view::npos) return std::nullopt;
    pos += 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        // A part head may end in the middle of a line; the rest is then taken as the last line,
        // and its value may be incomplete.
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && IEquals(Trim(line.substr(0, colon)), name)) {
            return Trim(line.substr(colon + 1));
        }
        pos = end + 2;
    }
    return std::nullopt;
}

std::optional<uint64_t> ParseSize(std::string_view s) {
    // Nineteen digits at most give 9999999999999999999, which is below 2^64, so the sum cannot
    // overflow. Longer input is refused even if it is only leading zeros.
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

bool Authorized(std::string_view head, const std::string& user, const std::string& password) {
    if (user.empty()) return true;
    auto value = HeaderValue(head, "Authorization");
    if (!value || !IStartsWith(*value, "Basic ")) return false;
    auto decoded = DecodeBase64(Trim(value->substr(6)));
    // Compares the whole decoded text instead of splitting it at a colon, so a password that
    // contains colons still matches.
    return decoded && *decoded == user + ":" + password;
}

// Takes pairs from the front and returns the first match, so a repeated key yields its earliest
// value. A key without "=" gives an empty string, just as an absent key does.
std::string QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        // The name is decoded before it is compared, after the split, so an encoded & or = inside
        // a name or value does not break the pair.
        if (PercentDecode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string()
                                                : PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::string();
}

std::string Printable(std::string_view s, size_t limit) {
    std::string out;
    for (char c : s.substr(0, std::min(s.size(), limit))) {
        // Bytes of 0x80 and above fail this test whether char is signed or not, so control and
        // non-ASCII bytes both become "?".
        out.push_back((c >= 0x20 && c < 0x7F) ? c : '?');
    }
    // The dots come on top of the limit, so the result can be limit + 3 characters long.
    if (s.size() > limit) out += "...";
    return out;
}

std::string OkAnswer(std::string_view body) {
    char head[128];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n",
                  body.size());
    return std::string(head) + std::string(body);
}

// Each switch changes one thing about an otherwise normal 200 answer. RequestFailed keeps the 200
// status and reports the failure only in the body.
std::string GetAnswer(HttpMode mode, std::string_view body) {
    char head[128];
    switch (mode) {
        case HttpMode::ZeroLength:
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
        case HttpMode::LengthCase:
            std::snprintf(
                head, sizeof head,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-length: %zu\r\n\r\n",
                body.size());
            return std::string(head) + std::string(body);
        case HttpMode::RequestFailed:
            return OkAnswer(kRequestFailedBody);
        case HttpMode::ShortBody: {
            std::string full = OkAnswer(body);
            // Content-Length still states the full size while only the first half of the body is
            // kept: for 5 bytes, 5 - 2 = 3 are cut and 2 remain.
            return full.substr(0, full.size() - (body.size() - body.size() / 2));
        }
        default:
            return OkAnswer(body);
    }
}

size_t RequestHeadReader::Feed(const char* p, size_t n) {
    if (done_ || TooLong()) return 0;
    const size_t before = head_.size();
    // Never stores more than limit_ bytes, which is why TooLong can test for equality. Any excess
    // is left to the caller through the return value.
    head_.append(p, std::min(n, limit_ - before));
    // The end mark may be split between calls, so the search starts up to 3 bytes back. With
    // "\r\n\r" held at the end, a following "\nabc" completes the head.
    const size_t end = head_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) return head_.size() - before;
    head_.resize(end + 4);
    done_ = true;
    // Bytes after the mark were cut off by the resize and are not counted: in that example 1 is
    // returned, and "abc" remains for the caller as body.
    return head_.size() - before;
}

std::optional<Request> ParseRequest(const std::string& head) {
    Request r;
    size_t eol = head.find("\r\n");
    r.line = head.substr(0, eol);
    size_t sp1 = r.line.find(' ');
    size_t sp2 = r.line.rfind(' ');
    // The first and the last space delimit the target, so a line with fewer than two spaces is
    // refused, and spaces inside the target stay part of it.
    if (sp1 == std::string::npos || sp2 <= sp1) return std::nullopt;
    r.method = r.line.substr(0, sp1);
    std::string_view target = std::string_view(r.line).substr(sp1 + 1, sp2 - sp1 - 1);
    if (!IStartsWith(std::string_view(r.line).substr(sp2 + 1), "HTTP/")) return std::nullopt;
    // The absolute form a client sends to a proxy: drop the scheme and the authority.
    if (IStartsWith(target, "http://")) {
        target.remove_prefix(7);
        size_t slash = target.find('/');
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    size_t q = target.find('?');
    // Without a "?", q is npos and substr takes the whole target. Path and query stay
    // percent-encoded here; QueryValue decodes the query later.
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.head = head;
    return r;
}

}  // namespace simcam
