#include "camera/Answer.h"

#include <cstddef>

#include "platform/Clock.h"

namespace camera {

namespace {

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

// Blanks, 1 to 18 decimal digits, blanks; anything else is no length.
int64_t ParseLength(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    const std::size_t first = i;
    int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (i - first == 18) return -1;
        value = value * 10 + (text[i] - '0');
        ++i;
    }
    if (i == first) return -1;
    while (i < text.size() && IsBlank(text[i])) ++i;
    return i == text.size() ? value : -1;
}

}  // namespace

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
    if (socket.Sock == -1) return -1;
    if (room <= 0) return 0;
    // A wait of 0 still takes what is already there.
    if (!socket.WaitReadable(deadline.LeftUs())) return 0;
    // Readable: the bytes are there, or the peer has closed (recv gives 0), or an error.
    const int n = socket.Receive(dest, room, 0);
    return n > 0 ? n : -1;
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

AnswerRead ReadAnswer(TWSocket& socket, char* buffer, int size, uint32_t limitMs) {
    const Deadline deadline(limitMs);
    AnswerRead r;
    for (;;) {
        if (r.Received >= size) {
            r.End = AnswerEnd::Full;
            break;
        }
        const int n = ReceiveWithin(socket, buffer + r.Received, size - r.Received, deadline);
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
        if (r.HeadLength == 0) {
            const int tail = HeadLength(std::string_view(buffer + from, r.Received - from));
            if (tail > 0) {
                r.HeadLength = from + tail;
                r.ContentLength = ContentLength(std::string_view(buffer, r.HeadLength));
            }
        }
        if (r.HeadLength > 0 && r.ContentLength >= 0 &&
            r.Received - r.HeadLength >= r.ContentLength) {
            r.End = AnswerEnd::Complete;
            break;
        }
        if (deadline.Passed()) {
            r.End = AnswerEnd::Deadline;
            break;
        }
    }
    return r;
}

}  // namespace camera
