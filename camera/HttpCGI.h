#pragma once
// THttpCGI: the client for a camera's web (CGI) interface: the camera target and credentials,
// request heads, one GET transaction at a time and the parameter table it fills.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "net/WSocket.h"

enum TQueryResult : int32_t {
    qrConnectFailed = 5,
    qrOk = 20,
    qrSendFailed = 24,
    qrNoResponse = 25,
    qrBadResponse = 26,
};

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
    // How long a connection to the camera (or the proxy) may take to be established.
    static constexpr int64_t ConnectWaitUs = 5000000;

    THttpCGI();
    virtual ~THttpCGI();
    THttpCGI(const THttpCGI&) = delete;
    THttpCGI& operator=(const THttpCGI&) = delete;

    // Camera address and proxy selection. A host part longer than 259 characters is refused:
    // CameraHost and ConnectHost become empty, so every connection to the target fails.
    void SetTarget(char* text);
    bool DetectProxy();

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
    // in, also on a connection the peer keeps open.
    int Query(const char* path);

    // How Query judges and parses an answer, usable without a socket.
    // Acceptance of an answer whose head has ended (headLength > 0: its bytes, CR LF CR LF
    // included). received holds every byte read so far, the head and any body behind it. They
    // must hold "200", must not hold "Request failed", and must hold "Content-Length: " with a
    // number after it (read as strtol reads it, ending at the end of received or a zero byte)
    // above 0 whose body fits capacity bytes with the head. Returns qrOk and sets bodyLength,
    // otherwise qrBadResponse with bodyLength 0.
    static int AcceptAnswer(std::string_view received, int headLength, int capacity,
                            int& bodyLength);
    // Parses a parameter list ("[group]" lines, taken with an empty value, and name=value lines;
    // lines end with CR LF) into params after the count entries there, up to MaxParams in all.
    // A line whose name or value does not fit its field (31 and 63 characters) or holds a zero
    // byte is left out.
    static void ParseParamList(std::string_view body, ParamEntry* params, int32_t& count);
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
};
