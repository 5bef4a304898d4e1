#include "camera/Answer.h"

#include <algorithm>
#include <climits>
#include <cstddef>

#include "platform/Clock.h"

namespace camera {

namespace {

// Reads of an unended head: a head that ends within the first 1024 bytes leaves the rest of
// the answer to the reads that follow.
constexpr int HeadChunk = 1024;

bool EqualNoCase(std::string_view a, std::string_view lowerCase) {
    if (a.size() != lowerCase.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerCase[i]) return false;
    }
    return true;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Blanks, 1 to 18 decimal digits, blanks; anything else is no length.
int64_t ParseLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t first = i;
    int64_t value = 0;
    while (i < text.size() && IsDigit(text[i])) {
        if (i - first == 18) return -1;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == first) return -1;
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i == text.size() ? value : -1;
}

// The number at the start of text as strtol reads it in base 10 (white space, a sign, digits),
// ending with text; magnitudes beyond INT_MAX stay at INT_MAX.
long ReadLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX;
    }
    return negative ? -value : value;
}

bool Holds(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

int64_t QueryBodyLength(std::string_view received, int headLength, int capacity) {
    int bodyLength = 0;
    if (AcceptQueryAnswer(received, headLength, capacity, bodyLength) != qrOk) {
        return AnswerRule::Refused;
    }
    return bodyLength;
}

int JudgeQuery(std::string_view /*received*/, const AnswerRead& read) {
    if (read.End == AnswerEnd::Refused) return qrBadResponse;
    // Bytes kept coming but the head did not end within the buffer.
    if (read.HeadLength == 0) return read.End == AnswerEnd::Full ? qrBadResponse : qrNoResponse;
    // Nothing of a missing body came after the head's reads.
    const int64_t bodyEnd = read.HeadLength + read.ContentLength;
    if (read.Received < bodyEnd && read.Received == read.HeadReceived) return qrNoResponse;
    return qrOk;
}

int64_t UploadBodyLength(std::string_view received, int headLength, int /*capacity*/) {
    return ContentLength(received.substr(0, static_cast<std::size_t>(headLength)));
}

int JudgeUpload(std::string_view received, const AnswerRead& read) {
    if (read.Received <= 0) return qrNoResponse;
    return AcceptUploadAnswer(received) ? qrOk : qrBadResponse;
}

}  // namespace

const AnswerRule QueryAnswer{8000, 8000, true, QueryBodyLength, JudgeQuery};
const AnswerRule UploadAnswer{5000, 0, false, UploadBodyLength, JudgeUpload};

int AcceptQueryAnswer(std::string_view received, int headLength, int capacity, int& bodyLength) {
    bodyLength = 0;
    const std::size_t field = received.find("Content-Length: ");
    if (headLength <= 0 || !Holds(received, "200") || Holds(received, "Request failed") ||
        field == std::string_view::npos) {
        return qrBadResponse;
    }
    // A zero byte ends the number, as it ends the text strtol reads.
    std::string_view number = received.substr(field + 16);
    number = number.substr(0, number.find('\0'));
    const long length = ReadLength(number);
    // An answer that cannot fit the buffer is refused whole.
    if (length <= 0 || length > static_cast<long>(capacity) - headLength) return qrBadResponse;
    bodyLength = static_cast<int>(length);
    return qrOk;
}

bool AcceptUploadAnswer(std::string_view received) {
    const std::string_view text = received.substr(0, received.find('\0'));
    return Holds(text, "\r\n\r\n") && Holds(text, "200") && !Holds(text, "Request failed");
}

Deadline::Deadline(uint32_t limitMs) : start_(platform::GetTickCount()), limit_(limitMs) {}

uint32_t Deadline::Elapsed() const {
    return platform::GetTickCount() - start_;
}

bool Deadline::Passed() const {
    return Elapsed() >= limit_;
}

int64_t Deadline::LeftUs() const {
    const uint32_t elapsed = Elapsed();
    return elapsed >= limit_ ? 0 : int64_t{limit_ - elapsed} * 1000;
}

int ReceiveWithin(TWSocket& socket, char* dest, int room, const Deadline& deadline) {
    net::PlainStream stream(socket);
    return stream.ReceiveWithin(dest, room, deadline.LeftUs());
}

int HeadLength(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n\r\n");
    return end == std::string_view::npos ? 0 : static_cast<int>(end + 4);
}

int64_t ContentLength(std::string_view head) {
    constexpr std::string_view name = "content-length";
    // Fields follow the status line, one per CR LF-ended line.
    std::size_t lineEnd = head.find("\r\n");
    while (lineEnd != std::string_view::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
        if (line.size() > name.size() && line[name.size()] == ':' &&
            EqualNoCase(line.substr(0, name.size()), name)) {
            return ParseLength(line.substr(name.size() + 1));
        }
    }
    return -1;
}

int StatusCode(std::string_view bytes) {
    const std::size_t end = bytes.find("\r\n");
    if (end == std::string_view::npos || bytes.substr(0, 5) != "HTTP/") return 0;
    const std::string_view line = bytes.substr(0, end);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
    const std::string_view code = line.substr(blank + 1, 3);
    if (!std::all_of(code.begin(), code.end(), IsDigit)) return 0;
    if (line.size() > blank + 4 && line[blank + 4] != ' ') return 0;
    return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

AnswerRead ReadAnswer(TWSocket& socket, char* buffer, int capacity, const AnswerRule& rule) {
    net::PlainStream stream(socket);
    return ReadAnswer(stream, buffer, capacity, rule);
}

AnswerRead ReadAnswer(net::Stream& stream, char* buffer, int capacity, const AnswerRule& rule) {
    AnswerRead r;
    Deadline deadline(rule.HeadLimitMs);
    for (;;) {
        const int room = capacity - r.Received;
        if (room <= 0) {
            r.End = AnswerEnd::Full;
            break;
        }
        const bool inHead = r.HeadLength == 0;
        const int n = stream.ReceiveWithin(
            buffer + r.Received, inHead ? std::min(room, HeadChunk) : room, deadline.LeftUs());
        if (n < 0) {
            r.End = AnswerEnd::Closed;
            break;
        }
        if (n == 0) {
            r.End = AnswerEnd::Deadline;
            break;
        }
        // The head's end may straddle the previous read: search from 3 bytes before it.
        const int from = r.Received > 3 ? r.Received - 3 : 0;
        r.Received += n;
        if (inHead) {
            // A camera that keeps the connection open must not pass with bytes that came too
            // late.
            if (rule.LateHeadIsLost && deadline.Passed()) {
                r.End = AnswerEnd::Deadline;
                break;
            }
            const int tail = HeadLength(std::string_view(buffer + from, r.Received - from));
            if (tail > 0) {
                r.HeadLength = from + tail;
                r.HeadReceived = r.Received;
                r.ContentLength =
                    rule.BodyLength(std::string_view(buffer, r.Received), r.HeadLength, capacity);
                if (r.ContentLength == AnswerRule::Refused) {
                    r.ContentLength = -1;
                    r.End = AnswerEnd::Refused;
                    break;
                }
            }
        }
        if (r.HeadLength > 0 && r.ContentLength >= 0 &&
            r.Received - r.HeadLength >= r.ContentLength) {
            r.End = AnswerEnd::Complete;
            break;
        }
        if (inHead && r.HeadLength > 0 && rule.BodyLimitMs > 0) {
            deadline = Deadline(rule.BodyLimitMs);
            continue;
        }
        // A head read under the strict rule has had its deadline tested above.
        if (inHead && rule.LateHeadIsLost) continue;
        if (deadline.Passed()) {
            r.End = AnswerEnd::Deadline;
            break;
        }
    }
    return r;
}

}  // namespace camera
