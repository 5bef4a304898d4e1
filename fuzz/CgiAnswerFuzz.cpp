// A CGI answer as Query takes it: the head's end within the receive buffer, the acceptance
// tests, the parameter list parsed into the table (whole, or cut short), and lookups. Without a
// head, the whole input is parsed as a list. Table entries fit their fields, and every name and
// value, and so every lookup's answer, is text of the input. The same bytes as an upload's
// answer: accepted only with an ended head and "200" before any zero byte; and the status code
// is a three-digit number of a status line, or 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "camera/Answer.h"
#include "camera/HttpCGI.h"
#include "fuzz/Check.h"

namespace {

void CheckTable(THttpCGI& cgi, std::string_view input) {
    FUZZ_CHECK(cgi.ParamCount >= 0 && cgi.ParamCount <= THttpCGI::MaxParams);
    for (int32_t i = 0; i < cgi.ParamCount; ++i) {
        const ParamEntry& entry = cgi.Params[i];
        const size_t nameLength = strnlen(entry.Name, sizeof entry.Name);
        const size_t valueLength = strnlen(entry.Value, sizeof entry.Value);
        FUZZ_CHECK(nameLength < sizeof entry.Name);
        FUZZ_CHECK(valueLength < sizeof entry.Value);
        const std::string_view name(entry.Name, nameLength);
        const std::string_view value(entry.Value, valueLength);
        if (!name.empty() && name[0] == '[') {
            // A group line: "[...]" with no value.
            FUZZ_CHECK(name.back() == ']' && value.empty());
            FUZZ_CHECK(fuzz::Contains(input, name));
        } else {
            // A name=value line, name and value exactly as they stand in the input.
            std::string line(name);
            line += '=';
            line += value;
            FUZZ_CHECK(fuzz::Contains(input, line));
        }

        char found[sizeof entry.Value + 1];
        std::memset(found, 'x', sizeof found);
        FUZZ_CHECK(cgi.FindParam(entry.Name, found));
        const size_t foundLength = strnlen(found, sizeof found);
        FUZZ_CHECK(foundLength < sizeof entry.Value);
        FUZZ_CHECK(fuzz::Contains(input, std::string_view(found, foundLength)));
    }
}

// Lookups of names taken from the input: what they find is text of the input.
void CheckLookups(THttpCGI& cgi, std::string_view input) {
    size_t start = 0;
    for (int n = 0; n < 8 && start < input.size(); ++n) {
        size_t end = input.find_first_of("=\r\n", start);
        if (end == std::string_view::npos) end = input.size();
        char name[40];
        const size_t length = std::min(end - start, sizeof name - 1);
        std::memcpy(name, input.data() + start, length);
        name[length] = '\0';
        char value[sizeof ParamEntry::Value + 1];
        std::memset(value, 'x', sizeof value);
        if (cgi.FindParam(name, value)) {
            const size_t found = strnlen(value, sizeof value);
            FUZZ_CHECK(found < sizeof ParamEntry::Value);
            FUZZ_CHECK(fuzz::Contains(input, std::string_view(value, found)));
        }
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static THttpCGI cgi;
    cgi.TakeParamList({}, true);  // a refused answer keeps the table: start from an empty one
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    constexpr int capacity = THttpCGI::ReceiveBufferSize - 1;

    // Query keeps at most capacity bytes, a zero byte behind them.
    const std::string_view received = input.substr(0, capacity);
    const int headLength = camera::HeadLength(received);
    FUZZ_CHECK(headLength >= 0 && static_cast<size_t>(headLength) <= received.size());
    if (headLength > 0) {
        FUZZ_CHECK(received.substr(headLength - 4, 4) == "\r\n\r\n");
        const int64_t declared = camera::ContentLength(received.substr(0, headLength));
        FUZZ_CHECK(declared >= -1);
        int bodyLength = -1;
        const int result = camera::AcceptQueryAnswer(received, headLength, capacity, bodyLength);
        FUZZ_CHECK(result == qrOk || result == qrBadResponse);
        if (result == qrOk) {
            FUZZ_CHECK(bodyLength > 0 && bodyLength <= capacity - headLength);
            const size_t bodyEnd = static_cast<size_t>(headLength + bodyLength);
            const size_t end = std::min(received.size(), bodyEnd);
            cgi.TakeParamList(received.substr(headLength, end - headLength), end == bodyEnd);
        } else {
            FUZZ_CHECK(bodyLength == 0);
        }
    } else {
        cgi.TakeParamList(input, size % 2 == 0);
    }

    const std::string_view text = input.substr(0, input.find('\0'));
    if (camera::AcceptUploadAnswer(input)) {
        FUZZ_CHECK(fuzz::Contains(text, "\r\n\r\n") && fuzz::Contains(text, "200"));
        FUZZ_CHECK(!fuzz::Contains(text, "Request failed"));
    }
    const int status = camera::StatusCode(input);
    FUZZ_CHECK(status == 0 || (status >= 0 && status <= 999 && input.substr(0, 5) == "HTTP/" &&
                               fuzz::Contains(input, "\r\n")));
    CheckTable(cgi, input);
    CheckLookups(cgi, input);
    return 0;
}
