#include <cstring>
#include <functional>
#include <string_view>

#include "camera/HttpCGI.h"

namespace {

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

// body, or when it is not whole only its lines ended by CR LF: the last line may be cut
// anywhere, and "1.2" of "1.2.3" is another version.
std::string_view WholeLines(std::string_view body, bool whole) {
    if (whole) return body;
    const size_t end = body.rfind("\r\n");
    return body.substr(0, end == std::string_view::npos ? 0 : end + 2);
}

}  // namespace

void THttpCGI::ForEachParam(
    std::string_view body,
    const std::function<bool(std::string_view name, std::string_view value)>& take) {
    size_t cursor = 0;
    while (cursor < body.size()) {
        if (body[cursor] == '[') {
            size_t close = body.find(']', cursor);
            if (close == std::string_view::npos) {
                ++cursor;
                continue;
            }
            if (!take(body.substr(cursor, close + 1 - cursor), {})) return;
            size_t eol = body.find("\r\n", close);
            cursor = eol == std::string_view::npos ? close + 1 : eol + 2;
            continue;
        }
        size_t equals = body.find('=', cursor);
        if (equals == std::string_view::npos) break;
        size_t eol = body.find("\r\n", equals + 1);
        size_t valueEnd = eol == std::string_view::npos ? body.size() : eol;
        if (!take(body.substr(cursor, equals - cursor),
                  body.substr(equals + 1, valueEnd - equals - 1))) {
            return;
        }
        cursor = eol == std::string_view::npos ? body.size() : eol + 2;
    }
}

void THttpCGI::ParseParamList(std::string_view body, ParamEntry* params, int32_t& count) {
    if (count >= MaxParams) return;
    ForEachParam(body, [&](std::string_view name, std::string_view value) {
        AddEntry(params, count, name, value);
        return count < MaxParams;
    });
}

void THttpCGI::TakeParamList(std::string_view body, bool whole) {
    body = WholeLines(body, whole);
    EnterParamLock();
    ParamCount = 0;
    ParseParamList(body, Params, ParamCount);
    LeaveParamLock();
}

camera::QueryResult THttpCGI::Ask(const char* path) {
    bool retry = false;
    camera::QueryResult answer = QueryOnce(path, retry);
    if (retry) answer = QueryOnce(path, retry);
    LastResult = answer.Result;
    return answer;
}

int THttpCGI::Query(const char* path) {
    return Ask(path).Result;
}

camera::QueryResult THttpCGI::QueryOnce(const char* path, bool& retry) {
    retry = false;
    camera::QueryResult answer;
    // Request first, answer after: one buffer, a zero byte always behind the received bytes.
    char buffer[ReceiveBufferSize];
    if (path[0] == '/') ++path;
    bool composed = BuildGetHead(buffer, sizeof buffer, path) &&
                    AppendAuthorization(buffer, sizeof buffer) &&
                    CopyText(buffer + strlen(buffer), sizeof buffer - strlen(buffer), "\r\n");
    if (!composed) {
        // Only a path far beyond what the commands use gets here; nothing cut is sent.
        answer.Result = qrSendFailed;
        return answer;
    }
    const int capacity = static_cast<int>(sizeof buffer) - 1;
    buffer[capacity] = '\0';
    const camera::ExchangeResult x = Exchange(std::string_view(buffer, strlen(buffer)), nullptr,
                                              camera::QueryAnswer, buffer, capacity);
    answer.Result = x.Result;
    answer.Status = x.Status;
    answer.Error = x.Error;
    answer.Fault = x.Fault;
    const bool challenged = x.Status == 401 && settings_.Auth != camera::AuthMode::Basic &&
                            settings_.Digest != nullptr && UserName[0] != '\0';
    if (challenged) {
        // The window's acceptance finds "200" anywhere, and a random nonce may hold it: a
        // refusal is never taken for the list here.
        answer.Result = qrBadResponse;
        const int headEnd = x.Read.HeadLength > 0 ? x.Read.HeadLength : x.Read.Received;
        retry = settings_.Digest->Learn(std::string_view(buffer, static_cast<size_t>(headEnd)),
                                        settings_.Auth == camera::AuthMode::Auto) !=
                camera::DigestSession::Learned::None;
    } else if (x.Result == qrOk) {
        // An accepted answer's body, or as much of it as came: only its complete lines then.
        const int bodyEnd = x.Read.HeadLength + static_cast<int>(x.Read.ContentLength);
        const int end = x.Read.Received < bodyEnd ? x.Read.Received : bodyEnd;
        const std::string_view body = View(buffer + x.Read.HeadLength, buffer + end);
        TakeParamList(body, end == bodyEnd);
        answer.Body.assign(WholeLines(body, end == bodyEnd));
    }
    return answer;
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
