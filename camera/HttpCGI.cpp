#include "camera/HttpCGI.h"

#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/Proxy.h"

THttpCGI::THttpCGI() = default;

THttpCGI::~THttpCGI() {
    // The credentials do not outlive the object in freed memory.
    explicit_bzero(UserName, sizeof UserName);
    explicit_bzero(Password, sizeof Password);
}

bool THttpCGI::CopyText(char* dest, std::size_t size, const char* src) {
    if (size == 0) return false;
    std::size_t n = strnlen(src, size);
    bool fits = n < size;
    if (!fits) n = size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
    return fits;
}

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal digits of text; a number too large for int stays at INT_MAX.
int32_t ReadDigits(const char* text) {
    int32_t value = 0;
    for (; IsDigit(*text); ++text) {
        int digit = *text - '0';
        if (value > (INT_MAX - digit) / 10) return INT_MAX;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

void THttpCGI::SetTarget(char* text) {
    CameraPort = 80;
    ConnectPort = 80;

    // The rightmost ":" followed by a digit decides; a ":" in the last position never does.
    const int length = static_cast<int>(strlen(text));
    for (int i = length - 2; i >= 0; --i) {
        if (text[i] != ':' || !IsDigit(text[i + 1])) continue;
        int32_t port = ReadDigits(text + i + 1);
        if (port > 0) {
            text[i] = '\0';
            CameraPort = port;
            ConnectPort = port;
        }
        break;
    }

    // A host that does not fit is refused rather than cut: a cut name is another host.
    const bool fits = strlen(text) < sizeof CameraHost;
    CopyText(CameraHost, sizeof CameraHost, fits ? text : "");

    if (ProxyMode == -1) ProxyMode = DetectProxy() ? 1 : 0;

    if (!fits) {
        ConnectHost[0] = '\0';
    } else if (ProxyMode != 0) {
        CopyText(ConnectHost, sizeof ConnectHost, ProxyHost);
        ConnectPort = ProxyPort;
    } else {
        CopyText(ConnectHost, sizeof ConnectHost, text);
    }
}

bool THttpCGI::DetectProxy() {
    int32_t enable = 0;
    char server[80] = {};
    if (!platform::ReadProxySetting(enable, server, sizeof server)) return false;
    if (enable != 1 || server[0] == '\0') return false;

    char* colon = strchr(server, ':');
    if (colon != nullptr) {
        *colon = '\0';
        CopyText(ProxyHost, sizeof ProxyHost, server);
        // Signed decimal with leading white space; out-of-range values are clamped, not UB.
        long port = strtol(colon + 1, nullptr, 10);
        if (port > INT_MAX) port = INT_MAX;
        if (port < INT_MIN) port = INT_MIN;
        ProxyPort = static_cast<int32_t>(port);
    } else {
        CopyText(ProxyHost, sizeof ProxyHost, server);
        ProxyPort = 80;
    }

    TWSocket probe;
    if (!probe.Connect(ProxyPort, ProxyHost, ConnectWaitUs, AF_INET, SOCK_STREAM)) return false;
    probe.Close();
    return true;
}

void THttpCGI::EnterParamLock() {
    ParamLock.lock();
}

void THttpCGI::LeaveParamLock() {
    ParamLock.unlock();
}
