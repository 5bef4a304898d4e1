#include "workers/UpdateJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"

namespace update {
namespace {

constexpr const char* kBoundary = "AsCg5y";
constexpr const char* kCgiDirectory = "maker";
constexpr const char* kUpgradeType = "overwrite";
constexpr uint32_t kPollWindowMs = 120000;
constexpr uint32_t kFailureLimitMs = 60000;
constexpr uint32_t kPollPauseMs = 400;

// Appends formatted text at the end of the zero-terminated text in buffer; false (buffer
// unchanged) when it would not fit.
template <class... Args>
bool AppendFormat(char* buffer, size_t size, const char* format, Args... args) {
    const size_t used = strnlen(buffer, size);
    if (used >= size) return false;
    const int n = std::snprintf(buffer + used, size - used, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
        buffer[used] = '\0';
        return false;
    }
    return true;
}

uint32_t ElapsedSince(uint32_t start) {
    return platform::GetTickCount() - start;
}

}  // namespace

Job::Job(const THttpCGI& cgi, StopToken stop, Sink& sink, rate::Limiter* limiter)
    : client_(stop), stop_(stop), sink_(sink), limiter_(limiter), block_(new char[ReadBlock]) {
    client_.CopyTarget(cgi);
}

Job::~Job() {
    if (file_ >= 0) close(file_);
}

Result Job::Run(const std::string& path) {
    shownProgress_ = -1;
    message_ = "";
    reason_ = fleet::Reason::None;
    status_ = 0;
    began_ = delivered_ = false;
    if (Upload(path)) {
        sink_.PhaseChanged(Phase::Installing);
        Poll();
    }
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    return Outcome();
}

Result Job::Outcome() const {
    Result result;
    result.Success = reason_ == fleet::Reason::Ok;
    result.Message = message_;
    result.HttpStatus = status_;
    result.Began = began_;
    result.Delivered = delivered_;
    result.Reason = reason_;
    if (reason_ == fleet::Reason::ConnectFailed) {
        result.Error = error_;
        if (fault_ != camera::TlsFault::None) result.Reason = fleet::TlsReason(fault_);
    }
    return result;
}

Result Job::Follow() {
    shownProgress_ = -1;
    message_ = "";
    reason_ = fleet::Reason::None;
    status_ = 0;
    began_ = delivered_ = false;
    sink_.PhaseChanged(Phase::Installing);
    Poll();
    return Outcome();
}

void Job::SetMessage(const char* text, fleet::Reason reason) {
    message_ = text;
    reason_ = reason;
}

void Job::SetProgress(int32_t progress) {
    // One report per change of the number, not per piece or poll.
    if (progress == shownProgress_) return;
    shownProgress_ = progress;
    sink_.Progress(progress);
}

// Sends the package; true when the camera accepted it.
bool Job::Upload(const std::string& packagePath) {
    return Open(packagePath) && BuildHead() && Send();
}

bool Job::Open(const std::string& packagePath) {
    file_ = open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (file_ < 0 || fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetMessage(kOpenFail, fleet::Reason::PackageUnreadable);
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    sent_ = acknowledged_ = 0;
    have_ = at_ = piece_ = 0;
    part_ = Part::PartHead;
    abandoned_ = false;
    changed_ = false;
    read_ = 0;
    hash_.reset();
    if (!expectedSha256_.empty()) {
        hash_.reset(EVP_MD_CTX_new());
        if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1) {
            SetMessage(kOpenFail, fleet::Reason::PackageUnreadable);
            return false;
        }
    }
    return true;
}

bool Job::BuildHead() {
    std::snprintf(opening_, sizeof opening_, "--%s\r\n", kBoundary);
    const size_t openingLength = std::strlen(opening_);
    std::snprintf(partHead_, sizeof partHead_,
                  "Content-Disposition: form-data; name=\"firmware.bin\"; "
                  "filename=\"firmware.bin\"\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Length: %llu\r\n\r\n",
                  static_cast<unsigned long long>(size_));
    // Both lengths go into the request as signed 32-bit numbers.
    const uint64_t bodyLength = openingLength + std::strlen(partHead_) + size_ + openingLength;
    if (bodyLength > static_cast<uint64_t>(INT32_MAX)) {
        SetMessage(kTooLarge, fleet::Reason::PackageTooLarge);
        return false;
    }

    char path[64];
    std::snprintf(path, sizeof path, "cgi/%s/firmwareupgrade.cgi?type=%s", kCgiDirectory,
                  kUpgradeType);
    buffer_[0] = '\0';
    if (!client_.BuildPostHead(buffer_, BufferSize, path) ||
        !client_.AppendAuthorization(buffer_, BufferSize) ||
        !AppendFormat(buffer_, BufferSize, "Content-Type: multipart/form-data; boundary=%s\r\n",
                      kBoundary) ||
        !AppendFormat(buffer_, BufferSize, "Content-Length: %d\r\n\r\n",
                      static_cast<int>(bodyLength)) ||
        !AppendFormat(buffer_, BufferSize, "%s", opening_)) {
        // Cannot happen within the field limits; a cut head is never sent.
        SetMessage(kSendFail, fleet::Reason::SendFailed);
        return false;
    }
    return true;
}

bool Job::Send() {
    sink_.PhaseChanged(Phase::Connecting);
    // Complete at its Content-Length: a camera or proxy keeping the connection open does not
    // hold the job until the deadline.
    const camera::ExchangeResult x =
        client_.Exchange(std::string_view(buffer_, std::strlen(buffer_)), this,
                         camera::UploadAnswer, buffer_, BufferSize);
    status_ = x.Status;
    error_ = x.Error;
    fault_ = x.Fault;
    began_ = x.Began;
    delivered_ = x.Delivered;
    // The camera took the whole package but its answer did not come whole: whether it installs
    // is for the polling to tell. A refusal (an ended head) still fails.
    const bool unanswered = x.Read.HeadLength == 0 && (x.Read.End == camera::AnswerEnd::Closed ||
                                                       x.Read.End == camera::AnswerEnd::Deadline);
    if (followUnanswered_ && x.Delivered && x.Result != qrOk && unanswered &&
        !stop_.StopRequested()) {
        return true;
    }
    if (x.Result == qrOk) return true;
    SetSendFailure(x.Result);
    return false;
}

void Job::SetSendFailure(int result) {
    switch (result) {
        case qrConnectFailed:
            SetMessage(kConnectFail, fleet::Reason::ConnectFailed);
            break;
        case qrSendFailed:
            // A send that a stop request woke ends the job as a stop between pieces does.
            if (changed_) {
                SetMessage(kPackageChanged, fleet::Reason::PackageChanged);
            } else if (abandoned_ || stop_.StopRequested()) {
                SetMessage(kSizeUnmatch, fleet::Reason::SizeUnmatched);
            } else {
                SetMessage(kSendFail, fleet::Reason::SendFailed);
            }
            break;
        case qrNoResponse:
            SetMessage(kAnswerTimeout, fleet::Reason::AnswerTimeout);
            break;
        default:
            SetMessage(kAnswerError, fleet::Reason::AnswerRefused);
            break;
    }
}

// The block just read into the hash; at the file's last block, false when the whole file's
// hash is not the one expected.
bool Job::HashBlock() {
    if (EVP_DigestUpdate(hash_.get(), block_.get(), have_) != 1) return false;
    read_ += have_;
    if (read_ < size_) return true;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(hash_.get(), digest, &length) != 1) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex == expectedSha256_;
}

camera::BodySource::Step Job::Next(std::string_view& piece) {
    piece_ = 0;
    switch (part_) {
        case Part::PartHead:
            sink_.PhaseChanged(Phase::Uploading);
            part_ = Part::File;
            piece = partHead_;
            return Step::Piece;
        case Part::File:
            if (sent_ != size_) {
                // A stop, or a file that ends early (it shrank), leaves the body unfinished:
                // no closing line follows.
                if (stop_.StopRequested()) {
                    abandoned_ = true;
                    return Step::Abandon;
                }
                // The file is read in blocks: one read per piece would double the system calls
                // of the loop.
                if (at_ == have_) {
                    const size_t want =
                        static_cast<size_t>(std::min<uint64_t>(size_ - sent_, ReadBlock));
                    ssize_t got;
                    do {
                        got = read(file_, block_.get(), want);
                    } while (got < 0 && errno == EINTR);
                    if (got <= 0) {
                        abandoned_ = true;
                        return Step::Abandon;
                    }
                    have_ = static_cast<size_t>(got);
                    at_ = 0;
                    if (hash_ && !HashBlock()) {
                        changed_ = abandoned_ = true;
                        return Step::Abandon;
                    }
                }
                piece_ = std::min<size_t>(have_ - at_, BufferSize);
                if (limiter_ != nullptr && !Pace(piece_)) {
                    piece_ = 0;
                    abandoned_ = true;
                    return Step::Abandon;
                }
                piece = std::string_view(block_.get() + at_, piece_);
                return Step::Piece;
            }
            part_ = Part::Closing;
            [[fallthrough]];
        case Part::Closing:
            part_ = Part::Done;
            piece = opening_;
            return Step::Piece;
        case Part::Done:
            break;
    }
    close(file_);
    file_ = -1;
    return Step::End;
}

// Takes the piece's bytes from the shared limiter in amounts of at most its burst (the pace holds
// over every second only for such amounts; a piece is 1 KiB, a very low rate's burst less).
// False once a stop ended the wait.
bool Job::Pace(size_t bytes) {
    const uint64_t most = std::max<uint64_t>(1, std::min<uint64_t>(limiter_->Burst(), 64 * 1024));
    const auto stopped = [this] { return stop_.StopRequested(); };
    for (uint64_t left = bytes; left > 0;) {
        const uint64_t take = std::min(left, most);
        if (!limiter_->Acquire(take, stopped)) return false;
        left -= take;
    }
    return true;
}

void Job::Sent() {
    if (piece_ == 0) return;
    at_ += piece_;
    sent_ += piece_;
}

bool Job::Beginning() {
    return sink_.Beginning();
}

// What is unacknowledged may be the head's bytes as well: counting it all against the package
// keeps the report behind what the camera took, never ahead of it.
void Job::Unacknowledged(uint64_t pending) {
    Acknowledged(sent_ > pending ? sent_ - pending : 0);
}

void Job::Delivered() {
    Acknowledged(size_);
    sink_.Delivered();
}

// Told piece by piece, at the pieces' ends as they went out: a jump of the queue still shows
// every number on the way.
void Job::Acknowledged(uint64_t bytes) {
    if (bytes < size_) bytes -= bytes % BufferSize;
    while (acknowledged_ < bytes) {
        acknowledged_ =
            std::min<uint64_t>(acknowledged_ - acknowledged_ % BufferSize + BufferSize, bytes);
        sink_.Sent(acknowledged_, size_);
        SetProgress(static_cast<int32_t>(acknowledged_ * kUploadDone / size_));
    }
}

// Follows the installation through the finish CGI until an outcome, a late query failure, the
// end of the window or a stop request.
void Job::Poll() {
    const uint32_t start = platform::GetTickCount();
    const auto stopped = [this] { return stop_.StopRequested(); };
    for (;;) {
        if (stopped() || ElapsedSince(start) >= kPollWindowMs) {
            SetMessage(kPollTimeout, fleet::Reason::PollTimeout);
            return;
        }
        const camera::QueryResult answer = client_.Ask(kFinishPath);
        const int result = answer.Result;
        status_ = answer.Status;
        SetProgress(static_cast<int32_t>(kUploadDone + uint64_t{ElapsedSince(start)} *
                                                           kPollingSpan / kPollWindowMs));
        if (result != qrOk) {
            if (ElapsedSince(start) >= kFailureLimitMs) {
                SetMessage(kQueryError, fleet::Reason::PollFailed);
                return;
            }
            platform::SleepUnless(kPollPauseMs, stopped);
            continue;
        }
        char value[sizeof ParamEntry::Value];
        if (client_.FindParam("finish", value)) {
            const long finish = std::strtol(value, nullptr, 10);
            if (finish == kFinishFailed) {
                SetMessage(kUpgradeFail, fleet::Reason::InstallFailed);
                return;
            }
            if (finish != kFinishWorking) {
                SetMessage(kUpgradeSuccess, fleet::Reason::Ok);
                return;
            }
        }
        platform::SleepUnless(kPollPauseMs, stopped);
    }
}

}  // namespace update
