#include <cstdio>
#include <cstring>

#include "camera/HttpCGI.h"

bool THttpCGI::BuildHead(char* buffer, int size, const char* method, const char* path) {
    if (size <= 0) return false;
    int n;
    // Through a TLS tunnel the proxy sees no request: it goes in origin form.
    if (ProxyMode == 1 && settings_.Tls == nullptr) {
        n = snprintf(buffer, static_cast<size_t>(size),
                     "%s HTTP://%s:%d/%s HTTP/1.1\r\nProxy-Connection: Keep-Alive\r\nHost: %s\r\n",
                     method, CameraHost, static_cast<int>(CameraPort), path, CameraHost);
    } else if (settings_.HostHeader) {
        // A host with a line break would end the field early: no head rather than another one.
        for (const char* c = CameraHost; *c != '\0'; ++c) {
            if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) {
                buffer[0] = '\0';
                return false;
            }
        }
        const int defaultPort = settings_.Tls != nullptr ? 443 : 80;
        char port[16] = "";
        if (CameraPort != defaultPort) snprintf(port, sizeof port, ":%d", CameraPort);
        n = snprintf(buffer, static_cast<size_t>(size), "%s /%s HTTP/1.1\r\nHost: %s%s\r\n", method,
                     path, CameraHost, port);
    } else {
        n = snprintf(buffer, static_cast<size_t>(size), "%s /%s HTTP/1.1\r\n", method, path);
    }
    // A cut head would be a different request; send none instead.
    if (n < 0 || n >= size) {
        buffer[0] = '\0';
        return false;
    }
    return true;
}

bool THttpCGI::BuildGetHead(char* buffer, int size, const char* path) {
    return BuildHead(buffer, size, "GET", path);
}

bool THttpCGI::BuildPostHead(char* buffer, int size, const char* path) {
    return BuildHead(buffer, size, "POST", path);
}

bool THttpCGI::AppendAuthorization(char* buffer, int size) {
    if (UserName[0] == '\0') return true;
    if (settings_.Auth != camera::AuthMode::Basic && settings_.Digest != nullptr &&
        settings_.Digest->Known()) {
        return AppendDigest(buffer, size);
    }
    // Digest only: no password crosses the network in a form that can be read back.
    if (settings_.Auth == camera::AuthMode::Digest) return true;
    // Auto: nothing before the camera's challenge chose Basic.
    if (settings_.Auth == camera::AuthMode::Auto &&
        (settings_.Digest == nullptr || !settings_.Digest->BasicChosen())) {
        return true;
    }

    char work[256];
    int n = snprintf(work, sizeof work, "%s:%s", UserName, Password);
    // Longer credentials would be cut or, not fitting the encoding, sent in clear text; the
    // request goes without them and the camera refuses it.
    if (n < 0 || n > MaxCredentialsLength) {
        explicit_bzero(work, sizeof work);
        return true;
    }
    EncodeBase64(work, sizeof work);

    bool appended = false;
    if (size > 0) {
        size_t used = strnlen(buffer, static_cast<size_t>(size));
        size_t room = static_cast<size_t>(size) - used;
        int m = snprintf(nullptr, 0, "Authorization: Basic %s\r\n", work);
        if (used < static_cast<size_t>(size) && m >= 0 && static_cast<size_t>(m) < room) {
            snprintf(buffer + used, room, "Authorization: Basic %s\r\n", work);
            appended = true;
        }
    }
    explicit_bzero(work, sizeof work);
    return appended;
}

bool THttpCGI::AppendDigest(char* buffer, int size) {
    if (size <= 0) return false;
    const std::string_view head(buffer, strnlen(buffer, static_cast<size_t>(size)));
    // The method and target of the request line the head begins with.
    const size_t blank = head.find(' ');
    const size_t version = head.find(" HTTP/", blank == std::string_view::npos ? 0 : blank + 1);
    if (blank == std::string_view::npos || version == std::string_view::npos) return false;
    const std::optional<std::string> line = settings_.Digest->Authorization(
        head.substr(0, blank), head.substr(blank + 1, version - blank - 1), UserName, Password);
    if (!line || line->size() >= static_cast<size_t>(size) - head.size()) return false;
    std::memcpy(buffer + head.size(), line->c_str(), line->size() + 1);
    return true;
}

void THttpCGI::EncodeBase64(char* text, int limit) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (limit <= 0) return;
    const size_t length = strnlen(text, static_cast<size_t>(limit));
    if (length >= static_cast<size_t>(limit)) return;  // not terminated within its buffer
    const size_t encoded = (length + 2) / 3 * 4;
    if (encoded >= static_cast<size_t>(limit)) return;

    // Encoded in place from the last group backwards: group g writes bytes 4g..4g+3 and reads
    // 3g..3g+2, so no input still to be read is overwritten.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(text);
    text[encoded] = '\0';
    for (size_t g = (length + 2) / 3; g-- > 0;) {
        const size_t in = g * 3;
        const size_t count = length - in < 3 ? length - in : 3;
        const unsigned b0 = bytes[in];
        const unsigned b1 = count > 1 ? bytes[in + 1] : 0;
        const unsigned b2 = count > 2 ? bytes[in + 2] : 0;
        const unsigned triple = (b0 << 16) | (b1 << 8) | b2;
        char* out = text + g * 4;
        out[0] = alphabet[(triple >> 18) & 63];
        out[1] = alphabet[(triple >> 12) & 63];
        out[2] = count > 1 ? alphabet[(triple >> 6) & 63] : '=';
        out[3] = count > 2 ? alphabet[triple & 63] : '=';
    }
}
