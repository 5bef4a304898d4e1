#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "camera/Answer.h"
#include "camera/HttpCGI.h"

namespace {

constexpr uint32_t HeadLimitMs = 8000;
constexpr uint32_t BodyLimitMs = 8000;
constexpr int HeadChunk = 1024;

// Searches are bounded by the byte counts, not by a zero byte, so that a zero byte in an answer
// cannot hide the text behind it.
std::string_view View(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Adds one entry unless the table is full or a part does not fit: a cut name could match
// another lookup and a cut value is a wrong value, so such lines are left out whole. A part
// holding a zero byte would be cut the same way by the lookups' text comparison.
void AddEntry(ParamEntry* params, int32_t& count, std::string_view name, std::string_view value) {
    if (count >= THttpCGI::MaxParams) return;
    if (name.size() >= sizeof params[0].Name || value.size() >= sizeof params[0].Value) return;
    if (name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
        return;
    }
    ParamEntry& entry = params[count++];
    entry.Name[name.copy(entry.Name, name.size())] = '\0';
    entry.Value[value.copy(entry.Value, value.size())] = '\0';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The number at the start of text as strtol reads it in base 10 (white space, a sign, digits),
// ending with text; magnitudes beyond INT_MAX stay at INT_MAX.
long ReadLength(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX) value = INT_MAX;
    }
    return negative ? -value : value;
}

}  // namespace

int THttpCGI::AcceptAnswer(std::string_view received, int headLength, int capacity,
                           int& bodyLength) {
    bodyLength = 0;
    const size_t field = received.find("Content-Length: ");
    if (headLength <= 0 || received.find("200") == std::string_view::npos ||
        received.find("Request failed") != std::string_view::npos ||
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

void THttpCGI::ParseParamList(std::string_view body, ParamEntry* params, int32_t& count) {
    size_t cursor = 0;
    while (cursor < body.size() && count < MaxParams) {
        if (body[cursor] == '[') {
            size_t close = body.find(']', cursor);
            if (close == std::string_view::npos) {
                ++cursor;
                continue;
            }
            AddEntry(params, count, body.substr(cursor, close + 1 - cursor), {});
            size_t eol = body.find("\r\n", close);
            cursor = eol == std::string_view::npos ? close + 1 : eol + 2;
            continue;
        }
        size_t equals = body.find('=', cursor);
        if (equals == std::string_view::npos) break;
        size_t eol = body.find("\r\n", equals + 1);
        size_t valueEnd = eol == std::string_view::npos ? body.size() : eol;
        AddEntry(params, count, body.substr(cursor, equals - cursor),
                 body.substr(equals + 1, valueEnd - equals - 1));
        cursor = eol == std::string_view::npos ? body.size() : eol + 2;
    }
}

void THttpCGI::TakeParamList(std::string_view body, bool whole) {
    if (!whole) {
        // The last line may be cut anywhere: "1.2" of "1.2.3" is another version.
        const size_t end = body.rfind("\r\n");
        body = body.substr(0, end == std::string_view::npos ? 0 : end + 2);
    }
    EnterParamLock();
    ParamCount = 0;
    ParseParamList(body, Params, ParamCount);
    LeaveParamLock();
}

int THttpCGI::Query(const char* path) {
    // Request first, response after: one buffer, a zero byte always behind the received bytes.
    char buffer[ReceiveBufferSize];
    if (path[0] == '/') ++path;
    bool composed = BuildGetHead(buffer, sizeof buffer, path) &&
                    AppendAuthorization(buffer, sizeof buffer) &&
                    CopyText(buffer + strlen(buffer), sizeof buffer - strlen(buffer), "\r\n");
    if (!composed) {
        // Only a path far beyond what the commands use gets here; nothing cut is sent.
        LastResult = qrSendFailed;
        return LastResult;
    }

    if (!Socket.Connect(ConnectPort, ConnectHost, ConnectWaitUs, AF_INET, SOCK_STREAM)) {
        LastResult = qrConnectFailed;
        return LastResult;
    }
    Socket.Drain();

    int result = qrOk;
    const int requestLength = static_cast<int>(strlen(buffer));
    if (Socket.Send(buffer, requestLength) < requestLength) {
        result = qrSendFailed;
    } else {
        memset(buffer, 0, sizeof buffer);
        const int capacity = static_cast<int>(sizeof buffer) - 1;
        int received = 0;
        int headLength = 0;

        // The head has one deadline; each read waits only for what is left of it, so a peer
        // sending a byte now and then cannot hold the query beyond it.
        const camera::Deadline headDeadline(HeadLimitMs);
        while (headLength == 0) {
            int room = capacity - received;
            if (room == 0) {
                // Bytes keep coming but the head does not end within the buffer.
                result = qrBadResponse;
                break;
            }
            int count = camera::ReceiveWithin(Socket, buffer + received,
                                              room < HeadChunk ? room : HeadChunk, headDeadline);
            // Bytes read once the deadline has passed came too late: a camera that keeps the
            // connection open must not pass with them.
            if (count <= 0 || headDeadline.Passed()) {
                result = qrNoResponse;
                break;
            }
            // The head's end may straddle two reads.
            const int from = received > 3 ? received - 3 : 0;
            received += count;
            const int tail = camera::HeadLength(View(buffer + from, buffer + received));
            if (tail > 0) headLength = from + tail;
        }

        int length = 0;
        if (result == qrOk) {
            result = AcceptAnswer(View(buffer, buffer + received), headLength, capacity, length);
        }

        if (result == qrOk) {
            // Reading stops as soon as the declared body is in, whether or not the peer closes.
            const int bodyEnd = headLength + length;
            const int withHead = received;
            if (received < bodyEnd) {
                const camera::Deadline bodyDeadline(BodyLimitMs);
                while (received < bodyEnd) {
                    int count = camera::ReceiveWithin(Socket, buffer + received, bodyEnd - received,
                                                      bodyDeadline);
                    if (count <= 0) break;
                    received += count;
                    if (bodyDeadline.Passed()) break;
                }
            }
            if (received < bodyEnd && received == withHead) {
                // Nothing of the body came after the head's reads.
                result = qrNoResponse;
            } else {
                const int end = received < bodyEnd ? received : bodyEnd;
                TakeParamList(View(buffer + headLength, buffer + end), end == bodyEnd);
            }
        }
    }

    LastResult = result;
    Socket.Drain();
    Socket.Close();
    return result;
}

bool THttpCGI::FindParam(const char* name, char* out) {
    EnterParamLock();
    for (int32_t i = 0; i < ParamCount; ++i) {
        if (strcmp(Params[i].Name, name) == 0) {
            size_t n = strnlen(Params[i].Value, sizeof Params[i].Value - 1);
            memcpy(out, Params[i].Value, n);
            out[n] = '\0';
            LeaveParamLock();
            return true;
        }
    }
    LeaveParamLock();
    return false;
}
