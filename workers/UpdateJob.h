#pragma once
// One firmware update of one camera: the upload, the check of the camera's answer and the
// completion polling. It knows no window: the window's update worker and the command line both
// run it, each with its own THttpCGI, stop flag and sink.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/WSocket.h"

class THttpCGI;

namespace update {

// The job's messages; exactly one of them ends every job.
inline constexpr const char* kOpenFail = "Open File Fail!";
inline constexpr const char* kTooLarge = "Package too large!";
inline constexpr const char* kConnectFail = "Connect Camera Fail!";
inline constexpr const char* kSendFail = "Http Sending Fail!";
inline constexpr const char* kSizeUnmatch = "Http Sending Size unmatch!";
inline constexpr const char* kAnswerTimeout = "Http Receiving Response TimeOut!";
inline constexpr const char* kAnswerError = "Http Response Error!";
inline constexpr const char* kPollTimeout = "Waiting Server Result Timeout!";
inline constexpr const char* kQueryError = "Http Error about query result!";
inline constexpr const char* kUpgradeFail = "Server result update fail!";
inline constexpr const char* kUpgradeSuccess = "Server result update success!";

enum class Phase { Connecting, Uploading, Installing };

// What the job reports while it runs, on the job's own thread.
class Sink {
  public:
    virtual ~Sink() = default;
    // The progress number changed (0 to 40 while uploading, 40 to 99 while polling); called
    // once per new number.
    virtual void Progress(int32_t progress) = 0;
    virtual void PhaseChanged(Phase /*phase*/) {}
    // Package bytes sent so far, after every piece.
    virtual void Sent(uint64_t /*sent*/, uint64_t /*total*/) {}
};

struct Result {
    bool Success = false;
    const char* Message = "";
};

class Job {
  public:
    // cgi holds the target and the maker credentials; the job reads them for the request head
    // and queries through it while polling. stop is asked between pieces and polls; wakeup,
    // when given, ends the job's network waits (its own and cgi's) at once while it runs.
    Job(THttpCGI& cgi, std::function<bool()> stop, Sink& sink, const TWakeup* wakeup = nullptr);
    ~Job();
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Uploads the package at path and follows the installation to its outcome. The connection
    // and the file are closed when it returns.
    Result Run(const std::string& path);

    // The upload's socket (for a caller that must reach it from another thread).
    TWSocket& Socket() { return socket_; }

  private:
    static constexpr int BufferSize = 1024;
    static constexpr size_t ReadBlock = 64 * 1024;

    bool Upload(const std::string& path);
    void Poll();
    void SetProgress(int32_t progress);
    // The message the job ends with (the last one set).
    void SetMessage(const char* text);
    // A send failed: "Http Sending Fail!", or the stop's message when a stop was asked for.
    void SendFailed();

    THttpCGI& cgi_;
    std::function<bool()> stop_;
    Sink& sink_;
    const TWakeup* wakeup_;
    TWSocket socket_;
    int file_ = -1;
    const char* message_ = "";
    int32_t shownProgress_ = -1;
    char buffer_[BufferSize] = {};
    std::unique_ptr<char[]> block_;
};

}  // namespace update
