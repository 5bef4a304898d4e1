#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "camera/HttpCGI.h"
#include "platform/Clock.h"

namespace {

constexpr int64_t ConnectWait = 5000000;  // microseconds
constexpr int64_t ReadWait = 8000000;     // microseconds, before each read
constexpr uint32_t HeadLimitMs = 8000;
constexpr int HeadChunk = 1024;

// Searches are bounded by the byte counts, not by a zero byte, so that a zero byte in an answer
// cannot hide the text behind it.
std::string_view View(const char* begin, const char* end) {
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Adds one entry unless the table is full or a part does not fit: a cut name could match
// another lookup and a cut value is a wrong value, so such lines are left out whole.
void AddEntry(ParamEntry* params, int32_t& count, std::string_view name, std::string_view value) {
    if (count >= THttpCGI::MaxParams) return;
    if (name.size() >= sizeof params[0].Name || value.size() >= sizeof params[0].Value) return;
    ParamEntry& entry = params[count++];
    entry.Name[name.copy(entry.Name, name.size())] = '\0';
    entry.Value[value.copy(entry.Value, value.size())] = '\0';
}

// Parses group lines ("[name]") and name=value lines; lines end with CR LF.
void ParseBody(std::string_view body, ParamEntry* params, int32_t& count) {
    size_t cursor = 0;
    while (cursor < body.size() && count < THttpCGI::MaxParams) {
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

}  // namespace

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

    if (!Socket.Connect(ConnectPort, ConnectHost, ConnectWait, AF_INET, SOCK_STREAM)) {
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
        size_t headEnd = std::string_view::npos;
        const uint32_t start = platform::GetTickCount();

        while (true) {
            int room = capacity - received;
            if (room == 0) {
                // Bytes keep coming but the head does not end within the buffer.
                result = qrBadResponse;
                break;
            }
            int count =
                Socket.ReceiveAll(buffer + received, room < HeadChunk ? room : HeadChunk, ReadWait);
            if (count <= 0) {
                result = qrNoResponse;
                break;
            }
            // Less than the limit: a tick count of exactly 8000 comes from a read that waited
            // out its whole 8 s, and must not let a camera that keeps the connection open pass.
            if (static_cast<uint32_t>(platform::GetTickCount() - start) >= HeadLimitMs) {
                result = qrNoResponse;
                break;
            }
            received += count;
            headEnd = View(buffer, buffer + received).find("\r\n\r\n");
            if (headEnd != std::string_view::npos) break;
        }

        long length = 0;
        if (result == qrOk) {
            std::string_view text = View(buffer, buffer + received);
            size_t field = text.find("Content-Length: ");
            if (text.find("200") == std::string_view::npos ||
                text.find("Request failed") != std::string_view::npos ||
                field == std::string_view::npos) {
                result = qrBadResponse;
            } else {
                // buffer is zero-terminated behind the received bytes; strtol clamps, no UB.
                length = strtol(buffer + field + 16, nullptr, 10);
                const long bodyStart = static_cast<long>(headEnd) + 4;
                // An answer that cannot fit the buffer with its terminator is refused whole.
                if (length <= 0 || length > capacity - bodyStart) result = qrBadResponse;
            }
        }

        if (result == qrOk) {
            const int bodyStart = static_cast<int>(headEnd) + 4;
            const int bodyEnd = bodyStart + static_cast<int>(length);
            int end = bodyEnd;
            if (received < bodyEnd) {
                int count = Socket.ReceiveAll(buffer + received, bodyEnd - received, ReadWait);
                if (count <= 0) {
                    result = qrNoResponse;
                } else {
                    received += count;
                    end = received < bodyEnd ? received : bodyEnd;
                }
            }
            if (result == qrOk) {
                EnterParamLock();
                ParamCount = 0;
                ParseBody(View(buffer + bodyStart, buffer + end), Params, ParamCount);
                LeaveParamLock();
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
