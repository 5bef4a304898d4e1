#pragma once
// The web side's text: request heads, header fields, credentials and queries, and the answers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/simcam/SimCamera.h"

namespace simcam {

// None of the refusals may hold the characters 200 anywhere: clients look for them in the
// whole answer.
inline constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"camera\"\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 14\r\n\r\n"
    "Unauthorized\r\n";
inline constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n\r\n"
    "Bad request\r\n";
inline constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 11\r\n\r\n"
    "Not found\r\n";
inline constexpr std::string_view kLengthRequired =
    "HTTP/1.1 411 Length Required\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 17\r\n\r\n"
    "Length required\r\n";
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
inline constexpr std::string_view kRequestFailedBody = "Request failed\r\n";

bool IEquals(std::string_view a, std::string_view b);
bool IStartsWith(std::string_view s, std::string_view prefix);
// Without surrounding spaces and tabs.
std::string_view Trim(std::string_view s);
// The value of the first header line called `name` (any case) in a head or part head; the first
// line (the request line) is skipped.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name);
// Digits only, no sign, no overflow.
std::optional<uint64_t> ParseSize(std::string_view s);
// Whether the head's Basic credentials are user:password; an empty user takes anyone.
bool Authorized(std::string_view head, const std::string& user, const std::string& password);
// The percent-decoded value of `key` in a query ("a=1&b=2"); empty if absent.
std::string QueryValue(std::string_view query, std::string_view key);
// Printable, bounded, for the log.
std::string Printable(std::string_view s, size_t limit = 200);
// 200 OK with a plain-text body.
std::string OkAnswer(std::string_view body);
// The answer to a GET under a misbehaviour switch. KeepOpen, NoAnswer and Slow change only when
// and whether it is sent.
std::string GetAnswer(HttpMode mode, std::string_view body);

// Collects a request head from bytes in any split: everything up to and including the first
// CR LF CR LF, which must come within `limit` bytes. The head, and whether it is complete or too
// long, depend on the bytes alone, never on how they are split into Feed calls.
class RequestHeadReader {
  public:
    explicit RequestHeadReader(size_t limit) : limit_(limit) {}
    // Takes bytes up to the end of the head and returns how many it took; the rest of the n
    // bytes follow the head (a request body). Takes nothing once Done or TooLong.
    size_t Feed(const char* p, size_t n);
    bool Done() const { return done_; }
    // `limit` bytes have come without the end of the head.
    bool TooLong() const { return !done_ && head_.size() == limit_; }
    // The head, CR LF CR LF included, once Done.
    const std::string& Head() const { return head_; }

  private:
    size_t limit_;
    std::string head_;
    bool done_ = false;
};

struct Request {
    std::string head;
    std::string method;
    std::string path;  // without the query, "/" first
    std::string query;
    std::string line;  // the request line, for the log
};

// The request line of a head (CR LF CR LF included): method, target in the direct or the
// absolute (proxy) form, HTTP version. Nothing for a malformed line.
std::optional<Request> ParseRequest(const std::string& head);

}  // namespace simcam
