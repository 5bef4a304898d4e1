#pragma once
// THttpCGI: the client for a camera's web (CGI) interface: the camera target and credentials,
// request heads, one GET transaction at a time and the parameter table it fills.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "camera/Address.h"
#include "camera/Answer.h"
#include "camera/Digest.h"
#include "camera/Exchange.h"
#include "net/WSocket.h"

namespace camera {

// How a client talks to its camera, beyond where it is.
struct ClientSettings {
    // Set: requests go to the camera over TLS (through a proxy, by CONNECT, and then in origin
    // form), its certificate judged by this trust, which must outlive the client; null (as the
    // window has it): plain HTTP.
    const TlsTrust* Tls = nullptr;
    // How credentials go (Basic, as the window has it, by default). Digest keeps what the
    // camera's challenge taught (the scheme, a Digest challenge), for every client of that
    // camera; Configure gives a client one of its own when none is given and the mode is not
    // Basic. With Digest learned, AppendAuthorization writes the Digest line for the head's
    // method and target, counting the nonce, with no round trip; in Auto it writes Basic only
    // once the camera's challenge chose Basic, and nothing before a challenge.
    AuthMode Auth = AuthMode::Basic;
    std::shared_ptr<DigestSession> Digest = {};
    // Requests in origin form (straight to the camera, or through a TLS tunnel) carry
    // "Host: host[:port]", the port left out when it is the scheme's default, as HTTP/1.1
    // servers in front of cameras demand. Off (as the window sends its requests) by default.
    bool HostHeader = false;
};

// What one query came to.
struct QueryResult {
    // qrOk, or why not (the window's result codes).
    int Result = qrConnectFailed;
    // The HTTP status code of the answer; 0 when none came.
    int32_t Status = 0;
    // Over TLS: why the transaction could not connect, and its kind; empty and None otherwise.
    std::string Error = {};
    TlsFault Fault = TlsFault::None;
    // The body the parameter table was parsed from, for values longer than its fields: the
    // answer's when it was accepted (only its lines ended by CR LF when it came short), empty
    // after any other outcome.
    std::string Body = {};
};

}  // namespace camera

struct ParamEntry {
    char Name[32];
    char Value[64];
};

class THttpCGI {
  public:
    static constexpr int TextSize = 260;
    static constexpr int MaxParams = 256;
    static constexpr int ReceiveBufferSize = 4096;
    // Longest "user:password" text whose Base64 form fits the 256-byte work buffer.
    static constexpr int MaxCredentialsLength = 189;

    // A stop requested through stop ends the client's network waits (the proxy probe too).
    explicit THttpCGI(StopToken stop = {});
    virtual ~THttpCGI();
    THttpCGI(const THttpCGI&) = delete;
    THttpCGI& operator=(const THttpCGI&) = delete;

    // Camera address and proxy selection, by camera::ParseAddress; text is cut in place at the
    // port suffix. A host part longer than 259 characters is refused: CameraHost and ConnectHost
    // become empty, so every connection to the target fails. The proxy is detected first when
    // ProxyMode is -1.
    void SetTarget(char* text);
    // The same for an address read already; an empty host is refused. With Resolved set,
    // connections straight to the camera go there (ConnectHost) without a lookup of their own,
    // while CameraHost stays the name that requests, TLS and the known cameras carry. The
    // scheme is the settings' to decide (Configure).
    void SetTarget(const camera::Address& address);
    // Reads the proxy setting into ProxyHost and ProxyPort; true when the proxy answers.
    bool DetectProxy();
    // Requests go through proxy (ProxyMode 1), or straight to the camera (0); for the next
    // SetTarget.
    void SetProxy(const std::optional<camera::Proxy>& proxy);
    // The account sent with requests, each cut to its field.
    void SetCredentials(const char* user, const char* password);
    // The target, the way to it, the credentials and the settings of other, for a client of
    // its own.
    void CopyTarget(const THttpCGI& other);
    // TLS, authentication and Host header (camera::ClientSettings).
    void Configure(const camera::ClientSettings& settings);
    const camera::ClientSettings& Settings() const { return settings_; }

    // Request heads, written into buffer of size bytes; never overrun. The head operations
    // return false, leaving buffer empty, when the head does not fit. AppendAuthorization
    // appends the whole line or nothing; it returns false only when the line was due but does
    // not fit. Credentials over MaxCredentialsLength characters send no line at all.
    bool BuildGetHead(char* buffer, int size, const char* path);
    bool BuildPostHead(char* buffer, int size, const char* path);
    bool AppendAuthorization(char* buffer, int size);
    static void EncodeBase64(char* text, int limit);

    // CGI query and parameter table. Query reads the answer's head within 8 s and then its
    // body, up to the declared Content-Length, within 8 s more; it stops as soon as that body is
    // in, also on a connection the peer keeps open. Unless the mode is Basic, a 401 answer with
    // a usable Digest challenge (or a stale nonce), or in Auto the first one that offers Basic
    // and no Digest, is learned and the query made once more. Ask tells what the query came to;
    // both set LastResult to its result.
    camera::QueryResult Ask(const char* path);
    int Query(const char* path);

    // One transaction with the target through Socket (camera::Exchange), over TLS when set.
    camera::ExchangeResult Exchange(std::string_view head, camera::BodySource* body,
                                    const camera::AnswerRule& rule, char* buffer, int capacity);

    // How Query parses an answer (camera::AcceptQueryAnswer judges it), usable without a socket.
    // Parses a parameter list ("[group]" lines, taken with an empty value, and name=value lines;
    // lines end with CR LF) into params after the count entries there, up to MaxParams in all.
    // A line whose name or value does not fit its field (31 and 63 characters) or holds a zero
    // byte is left out.
    static void ParseParamList(std::string_view body, ParamEntry* params, int32_t& count);
    // The lines of a parameter list as ParseParamList reads them, whole and in order, each
    // given to take as its name and value (a "[group]" line with an empty value) until take
    // returns false.
    static void ForEachParam(
        std::string_view body,
        const std::function<bool(std::string_view name, std::string_view value)>& take);
    // Replaces the table, under the lock, with the parse of body. A body that is not whole (the
    // peer stopped short of the declared length) gives only its lines ended by CR LF.
    void TakeParamList(std::string_view body, bool whole);

    // The first entry named name: its value copied to out (room for 64 bytes). False, out
    // untouched, when there is none.
    bool FindParam(const char* name, char* out);
    void EnterParamLock();
    void LeaveParamLock();

    // Camera commands: 1 for success, -1 for failure.
    int ReadParam(const char* group, const char* name, char* out);
    int FactoryDefault();

    // Copies src into dest of size bytes, cut to size - 1 characters when longer, always
    // terminated (size > 0). Returns whether the whole text fitted.
    static bool CopyText(char* dest, std::size_t size, const char* src);

    // The last query's result.
    int32_t LastResult = 0;
    int32_t ConnectPort = 80;
    int32_t CameraPort = 0;
    char ConnectHost[TextSize] = {};
    char CameraHost[TextSize] = {};
    char UserName[TextSize] = {};
    char Password[TextSize] = {};
    std::mutex ParamLock;
    TWSocket Socket;
    char ProxyHost[TextSize] = {};
    int32_t ProxyPort = 0;
    int32_t ProxyMode = -1;
    int32_t ParamCount = 0;
    ParamEntry Params[MaxParams] = {};

  private:
    bool BuildHead(char* buffer, int size, const char* method, const char* path);
    bool AppendDigest(char* buffer, int size);
    camera::QueryResult QueryOnce(const char* path, bool& retry);
    // Points the connection at the target's camera or its proxy; refused: nowhere.
    void Aim(bool refused);

    StopToken stop_;
    // Where a connection straight to the camera goes instead of looking CameraHost up; empty:
    // CameraHost.
    std::string resolved_;
    camera::ClientSettings settings_;
};
