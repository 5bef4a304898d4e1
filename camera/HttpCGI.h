#pragma once
// THttpCGI: the client for a camera's web (CGI) interface: the camera target and credentials,
// request heads, one GET transaction at a time and the parameter table it fills.
#include <cstdint>
#include <mutex>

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

    THttpCGI();
    virtual ~THttpCGI();
    THttpCGI(const THttpCGI&) = delete;
    THttpCGI& operator=(const THttpCGI&) = delete;

    // Camera address and proxy selection.
    void SetTarget(char* text);
    bool DetectProxy();

    // Request heads, written into buffer of size bytes; never overrun.
    void BuildGetHead(char* buffer, int size, const char* path);
    void BuildPostHead(char* buffer, int size, const char* path);
    void AppendAuthorization(char* buffer, int size);
    static void EncodeBase64(char* text, int limit);

    // CGI query and parameter table.
    int Query(const char* path);
    bool FindParam(const char* name, char* out);
    void EnterParamLock();
    void LeaveParamLock();

    // Camera commands: 1 for success, -1 for failure.
    int ReadParam(const char* group, const char* name, char* out);
    int FactoryDefault();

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
};
