/*
 * Keeps a camera client's target, proxy choice, account and settings, and hands them to
 * camera::Exchange for each transaction. Both SetTarget forms store the camera's host and port,
 * then let Aim work out the connection's own host and port. Since only Aim copies the proxy into
 * those, SetProxy has to come before SetTarget, while settings from Configure are read afresh at
 * each Exchange.
 */
#include "camera/HttpCGI.h"

#include <cstring>

THttpCGI::THttpCGI(StopToken stop) : Socket(stop), stop_(stop) {}

// A plain memset of fields about to die may be optimized away; explicit_bzero is not.
THttpCGI::~THttpCGI() {
    // The credentials do not outlive the object in freed memory.
    explicit_bzero(UserName, sizeof UserName);
    explicit_bzero(Password, sizeof Password);
}

// strnlen looks at no more than size bytes of src. With size 4, "abc" fits, while "abcd" gives n =
// 4, is stored as "abc" and returns false.
bool THttpCGI::CopyText(char* dest, std::size_t size, const char* src) {
    if (size == 0) return false;
    std::size_t n = strnlen(src, size);
    bool fits = n < size;
    if (!fits) n = size - 1;
    memcpy(dest, src, n);
    dest[n] = '\0';
    return fits;
}

void THttpCGI::SetTarget(char* text) {
    const std::size_t end = camera::HostEnd(text);
    const camera::Address address = camera::ParseAddress(text);
    // Cut only after ParseAddress has read the port behind the host.
    text[end] = '\0';
    CameraPort = address.Port;
    CopyText(CameraHost, sizeof CameraHost, address.Host.c_str());
    // An address left by the other SetTarget would send this target's connections to the earlier
    // camera.
    resolved_.clear();
    // Only a host too long for the fields is refused: an empty one is the window's to send.
    Aim(end > camera::MaxHostLength);
}

void THttpCGI::SetTarget(const camera::Address& address) {
    const bool refused = address.Host.empty() || address.Host.size() > camera::MaxHostLength;
    CameraPort = address.Port;
    CopyText(CameraHost, sizeof CameraHost, refused ? "" : address.Host.c_str());
    // An overlong resolved address is dropped, not cut, so Aim falls back to CameraHost.
    resolved_ = address.Resolved.size() < sizeof ConnectHost ? address.Resolved : std::string();
    Aim(refused);
}

void THttpCGI::Aim(bool refused) {
    ConnectPort = CameraPort;
    // The probe's outcome replaces -1, so later targets reuse it without probing again.
    if (ProxyMode == -1) ProxyMode = DetectProxy() ? 1 : 0;
    if (refused) {
        ConnectHost[0] = '\0';
    } else if (ProxyMode != 0) {
        CopyText(ConnectHost, sizeof ConnectHost, ProxyHost);
        ConnectPort = ProxyPort;
    } else {
        CopyText(ConnectHost, sizeof ConnectHost,
                 resolved_.empty() ? CameraHost : resolved_.c_str());
    }
}

// ProxyHost and ProxyPort stay filled even if the probe fails; Aim then sets mode 0, which ignores
// them.
bool THttpCGI::DetectProxy() {
    const std::optional<camera::Proxy> proxy = camera::ProxySetting();
    if (!proxy) return false;
    CopyText(ProxyHost, sizeof ProxyHost, proxy->Host.c_str());
    ProxyPort = proxy->Port;
    return camera::ProxyAnswers(*proxy, stop_);
}

void THttpCGI::SetProxy(const std::optional<camera::Proxy>& proxy) {
    ProxyMode = proxy ? 1 : 0;
    if (proxy) {
        CopyText(ProxyHost, sizeof ProxyHost, proxy->Host.c_str());
        ProxyPort = proxy->Port;
    }
}

void THttpCGI::SetCredentials(const char* user, const char* password) {
    CopyText(UserName, sizeof UserName, user);
    CopyText(Password, sizeof Password, password);
}

void THttpCGI::CopyTarget(const THttpCGI& other) {
    std::memcpy(CameraHost, other.CameraHost, sizeof CameraHost);
    CameraPort = other.CameraPort;
    std::memcpy(ConnectHost, other.ConnectHost, sizeof ConnectHost);
    ConnectPort = other.ConnectPort;
    std::memcpy(ProxyHost, other.ProxyHost, sizeof ProxyHost);
    ProxyPort = other.ProxyPort;
    ProxyMode = other.ProxyMode;
    resolved_ = other.resolved_;
    std::memcpy(UserName, other.UserName, sizeof UserName);
    std::memcpy(Password, other.Password, sizeof Password);
    // The Digest pointer is shared, so both clients use one session and what it has learned.
    settings_ = other.settings_;
}

void THttpCGI::Configure(const camera::ClientSettings& settings) {
    settings_ = settings;
    if (settings_.Digest == nullptr && settings_.Auth != camera::AuthMode::Basic) {
        // Set in the client's own copy: configuring again without a session starts an empty one.
        settings_.Digest = std::make_shared<camera::DigestSession>();
    }
}

camera::ExchangeResult THttpCGI::Exchange(std::string_view head, camera::BodySource* body,
                                          const camera::AnswerRule& rule, char* buffer,
                                          int capacity) {
    camera::TlsTarget target;
    const camera::TlsTrust* const tls = settings_.Tls;
    if (tls != nullptr) {
        target.Host = CameraHost;
        // The camera's port, not ConnectPort, which is the proxy's when tunnelling.
        target.Port = CameraPort;
        target.Tunnel = ProxyMode == 1;
        target.Trust = tls;
    }
    return camera::Exchange(Socket, ConnectHost, ConnectPort, head, body, rule, buffer, capacity,
                            tls != nullptr ? &target : nullptr);
}

// The mutex is not recursive: a thread already holding it must not enter again.
void THttpCGI::EnterParamLock() {
    ParamLock.lock();
}

void THttpCGI::LeaveParamLock() {
    ParamLock.unlock();
}
