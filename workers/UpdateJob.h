#pragma once
// One firmware update of one camera: the upload, the check of the camera's answer and the
// completion polling. It knows no window: the window's update worker and the command line both
// run it, each with its own target, stop source and sink.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "camera/Exchange.h"
#include "camera/HttpCGI.h"
#include "net/Stop.h"
#include "workers/RateLimit.h"
#include "workers/Reason.h"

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
inline constexpr const char* kPackageChanged =
    "The package changed after its SHA-256 was checked; its last bytes were not sent";
inline constexpr const char* kUpgradeSuccess = "Server result update success!";

// The progress number: 0 up to kUploadDone while the package goes out, then from kUploadDone
// up towards kUploadDone + kPollingSpan (never reaching it: 99 at most) over the polling window.
inline constexpr int32_t kUploadDone = 40;
inline constexpr int32_t kPollingSpan = 60;

// The completion status the job polls (with the maker account).
inline constexpr const char* kFinishPath = "/cgi/maker/finish.cgi";

// The camera's "finish" values while it installs; any other value means success.
inline constexpr long kFinishWorking = 1;
inline constexpr long kFinishFailed = 3;

enum class Phase { Connecting, Uploading, Installing };

// What the job reports while it runs, on the job's own thread.
class Sink {
  public:
    virtual ~Sink() = default;
    // The progress number changed; called once per new number.
    virtual void Progress(int32_t progress) = 0;
    virtual void PhaseChanged(Phase /*phase*/) {}
    // Package bytes the camera has acknowledged so far (never more than it took), as they grow.
    virtual void Sent(uint64_t /*sent*/, uint64_t /*total*/) {}
    // Once, after the connection is ready, just before the first byte of the request body goes:
    // false abandons the upload with nothing sent (Http Sending Fail!).
    virtual bool Beginning() { return true; }
    // Once, when the camera has acknowledged the whole request body, before its answer is
    // awaited.
    virtual void Delivered() {}
};

struct Result {
    bool Success = false;  // Reason is Ok
    const char* Message = "";
    // The HTTP status code of the last answer the job had (the upload's, or the last poll's);
    // 0 when none came.
    int HttpStatus = 0;
    // Over TLS: why the upload's connection failed (Connect Camera Fail!); empty otherwise.
    std::string Error;
    // Some byte of the package body may have left: Beginning() agreed and its send was tried.
    bool Began = false;
    // The camera acknowledged the whole body.
    bool Delivered = false;
    // Of the message; over TLS, a refused connection's kind rather than ConnectFailed.
    fleet::Reason Reason = fleet::Reason::None;
};

class Job : private camera::BodySource {
  public:
    // cgi gives the target, the way to it (direct or proxy) and the maker credentials: the job
    // copies them into a client of its own, so the caller's client is left alone. A stop
    // requested through stop ends the job's network waits and pauses at once, and is asked
    // between pieces and polls. limiter, when given, paces the package's pieces (shared with
    // other jobs); the bytes sent stay the same.
    Job(const THttpCGI& cgi, StopToken stop, Sink& sink, rate::Limiter* limiter = nullptr);
    ~Job() override;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

    // Uploads the package at path and follows the installation to its outcome. The connection
    // and the file are closed when it returns.
    Result Run(const std::string& path);
    // Follows an installation whose package the camera accepted earlier (in a run that ended
    // before its outcome): the completion polling alone, nothing sent.
    Result Follow();
    // On: a body the camera acknowledged whole whose answer is missing, late or cut off by the
    // connection's end is followed by the completion polling as an answered one is, rather than
    // failing the job. Off by default.
    void SetFollowUnanswered(bool on) { followUnanswered_ = on; }
    // The SHA-256 (lowercase hex) the package's bytes must have: they are hashed as they are
    // read for sending, and the upload is abandoned before its last block leaves when the
    // hash differs (the file changed since it was checked). Empty: not checked.
    void SetExpectedSha256(std::string hex) { expectedSha256_ = std::move(hex); }

  private:
    static constexpr int BufferSize = 1024;
    static constexpr size_t ReadBlock = 64 * 1024;
    // The upload body's parts, in order.
    enum class Part { PartHead, File, Closing, Done };

    bool Upload(const std::string& path);
    // The package opened and the body's state reset; false (the job's message set) when it
    // cannot be read.
    bool Open(const std::string& path);
    // The body's part head and the request head, in buffer_; false when they cannot be sent.
    bool BuildHead();
    // The request and the body sent, the camera's answer read; true when it accepted them.
    bool Send();
    // The message of an exchange that failed with result (a qr code).
    void SetSendFailure(int result);
    void Poll();
    void SetProgress(int32_t progress);
    bool Pace(size_t bytes);
    // The message the job ends with (the last one set), and its reason.
    void SetMessage(const char* text, fleet::Reason reason);
    Result Outcome() const;
    // The package body: the part head, the file in pieces of at most BufferSize bytes, the
    // closing boundary.
    Step Next(std::string_view& piece) override;
    bool HashBlock();
    void Sent() override;
    bool Beginning() override;
    void Unacknowledged(uint64_t pending) override;
    void Delivered() override;
    // Reports acknowledged package bytes when they grew.
    void Acknowledged(uint64_t bytes);

    THttpCGI client_;
    StopToken stop_;
    Sink& sink_;
    rate::Limiter* limiter_;
    int file_ = -1;
    const char* message_ = "";
    fleet::Reason reason_ = fleet::Reason::None;
    int status_ = 0;
    // Why the upload's connection failed, over TLS, and its kind.
    std::string error_;
    camera::TlsFault fault_ = camera::TlsFault::None;
    int32_t shownProgress_ = -1;
    char buffer_[BufferSize] = {};
    std::unique_ptr<char[]> block_;
    // The body being sent.
    Part part_ = Part::PartHead;
    char opening_[16] = {};
    char partHead_[192] = {};
    uint64_t size_ = 0;
    uint64_t sent_ = 0;
    size_t have_ = 0;
    size_t at_ = 0;
    size_t piece_ = 0;  // of the file, given by Next and not yet sent; 0 for other parts
    bool abandoned_ = false;
    std::string expectedSha256_;
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> hash_{nullptr, EVP_MD_CTX_free};
    uint64_t read_ = 0;
    bool changed_ = false;  // abandoned: the bytes read do not have expectedSha256_
    uint64_t acknowledged_ = 0;
    bool followUnanswered_ = false;
    bool began_ = false;
    bool delivered_ = false;
};

}  // namespace update
