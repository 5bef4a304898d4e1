#include "workers/UpdateJob.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "camera/Answer.h"
#include "camera/HttpCGI.h"
#include "platform/Clock.h"

namespace update {
namespace {

constexpr const char* kBoundary = "AsCg5y";
constexpr const char* kCgiDirectory = "maker";
constexpr const char* kUpgradeType = "overwrite";
// How long the camera has to answer the upload: one deadline for the whole answer.
constexpr uint32_t kAnswerLimitMs = 5000;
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

// Sends all of data; the socket sends every byte unless an error occurs.
bool SendAll(TWSocket& socket, const void* data, size_t length) {
    return socket.Send(data, static_cast<int>(length)) == static_cast<int>(length);
}

// The camera accepts the package when its answer holds a complete head and "200" and does not
// hold "Request failed", anywhere in the bytes received up to the first zero byte.
bool AnswerAccepted(const char* answer, int received) {
    const std::string_view text(answer, strnlen(answer, static_cast<size_t>(received)));
    return text.find("\r\n\r\n") != std::string_view::npos &&
           text.find("200") != std::string_view::npos &&
           text.find("Request failed") == std::string_view::npos;
}

void SetCork(TWSocket& socket, bool on) {
    const int value = on ? 1 : 0;
    setsockopt(socket.Sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

uint32_t ElapsedSince(uint32_t start) {
    return platform::GetTickCount() - start;
}

}  // namespace

Job::Job(THttpCGI& cgi, std::function<bool()> stop, Sink& sink, const TWakeup* wakeup)
    : cgi_(cgi), stop_(std::move(stop)), sink_(sink), wakeup_(wakeup), block_(new char[ReadBlock]) {
    socket_.Wakeup.store(wakeup_);
}

Job::~Job() {
    if (file_ >= 0) close(file_);
}

Result Job::Run(const std::string& path) {
    shownProgress_ = -1;
    message_ = "";
    // The polling queries go through cgi's socket: it answers the job's wake-up meanwhile.
    const TWakeup* before = cgi_.Socket.Wakeup.exchange(wakeup_);
    if (Upload(path)) {
        sink_.PhaseChanged(Phase::Installing);
        Poll();
    }
    cgi_.Socket.Wakeup.store(before);
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    socket_.Close();
    return Result{std::strcmp(message_, kUpgradeSuccess) == 0, message_};
}

void Job::SetMessage(const char* text) {
    message_ = text;
}

void Job::SendFailed() {
    // A send that a stop request woke ends the job as a stop does between pieces.
    SetMessage(stop_() ? kSizeUnmatch : kSendFail);
}

void Job::SetProgress(int32_t progress) {
    // One report per change of the number, not per piece or poll.
    if (progress == shownProgress_) return;
    shownProgress_ = progress;
    sink_.Progress(progress);
}

// Sends the package; true when the camera accepted it.
bool Job::Upload(const std::string& packagePath) {
    file_ = open(packagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (file_ < 0 || fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetMessage(kOpenFail);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    char opening[16];
    std::snprintf(opening, sizeof opening, "--%s\r\n", kBoundary);
    const size_t openingLength = std::strlen(opening);
    char partHead[192];
    std::snprintf(partHead, sizeof partHead,
                  "Content-Disposition: form-data; name=\"firmware.bin\"; "
                  "filename=\"firmware.bin\"\r\n"
                  "Content-Type: application/octet-stream\r\n"
                  "Content-Length: %llu\r\n\r\n",
                  static_cast<unsigned long long>(size));
    const size_t partHeadLength = std::strlen(partHead);
    // Both lengths go into the request as signed 32-bit numbers.
    const uint64_t bodyLength = openingLength + partHeadLength + size + openingLength;
    if (bodyLength > static_cast<uint64_t>(INT32_MAX)) {
        SetMessage(kTooLarge);
        return false;
    }

    char path[64];
    std::snprintf(path, sizeof path, "cgi/%s/firmwareupgrade.cgi?type=%s", kCgiDirectory,
                  kUpgradeType);
    buffer_[0] = '\0';
    if (!cgi_.BuildPostHead(buffer_, BufferSize, path) ||
        !cgi_.AppendAuthorization(buffer_, BufferSize) ||
        !AppendFormat(buffer_, BufferSize, "Content-Type: multipart/form-data; boundary=%s\r\n",
                      kBoundary) ||
        !AppendFormat(buffer_, BufferSize, "Content-Length: %d\r\n\r\n",
                      static_cast<int>(bodyLength)) ||
        !AppendFormat(buffer_, BufferSize, "%s", opening)) {
        // Cannot happen within the field limits; a cut head is never sent.
        SetMessage(kSendFail);
        return false;
    }

    TWSocket& socket = socket_;
    sink_.PhaseChanged(Phase::Connecting);
    if (!socket.Connect(cgi_.ConnectPort, cgi_.ConnectHost, THttpCGI::ConnectWaitUs, AF_INET,
                        SOCK_STREAM)) {
        SetMessage(kConnectFail);
        return false;
    }
    socket.Drain();
    if (!SendAll(socket, buffer_, std::strlen(buffer_))) {
        SendFailed();
        return false;
    }
    sink_.PhaseChanged(Phase::Uploading);
    // The head leaves on its own as above; from the part head on, corked, the 1024-byte sends
    // leave in full segments instead of one small segment each (about a quarter more
    // throughput on loopback). Uncorked once the body is out.
    SetCork(socket, true);
    if (!SendAll(socket, partHead, partHeadLength)) {
        SendFailed();
        return false;
    }

    // The file is read in blocks and sent in pieces of at most 1024 bytes: one read per piece
    // would double the system calls of the loop.
    uint64_t sent = 0;
    size_t have = 0;
    size_t at = 0;
    while (!stop_() && sent != size) {
        if (at == have) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, ReadBlock));
            ssize_t got;
            do {
                got = read(file_, block_.get(), want);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            have = static_cast<size_t>(got);
            at = 0;
        }
        const size_t piece = std::min<size_t>(have - at, BufferSize);
        if (!SendAll(socket, block_.get() + at, piece)) {
            // Ends the job even on the last piece: a closing line after lost data would let
            // the camera judge a broken package.
            SendFailed();
            return false;
        }
        at += piece;
        sent += piece;
        sink_.Sent(sent, size);
        SetProgress(static_cast<int32_t>(sent * 40 / size));
    }
    if (sent == size && !SendAll(socket, opening, openingLength)) {
        SendFailed();
        return false;
    }
    SetCork(socket, false);
    close(file_);
    file_ = -1;
    if (sent != size) {
        SetMessage(kSizeUnmatch);
        return false;
    }

    std::memset(buffer_, 0, sizeof buffer_);
    // Complete at its Content-Length: a camera or proxy keeping the connection open does not
    // hold the job until the deadline.
    const int received = camera::ReadAnswer(socket, buffer_, BufferSize, kAnswerLimitMs).Received;
    if (received <= 0) {
        SetMessage(kAnswerTimeout);
        return false;
    }
    if (!AnswerAccepted(buffer_, std::min(received, BufferSize))) {
        SetMessage(kAnswerError);
        return false;
    }
    return true;
}

// Follows the installation through the finish CGI until an outcome, a late query failure, the
// end of the window or a stop request.
void Job::Poll() {
    const uint32_t start = platform::GetTickCount();
    char path[64];
    std::snprintf(path, sizeof path, "/cgi/%s/finish.cgi", kCgiDirectory);
    for (;;) {
        if (stop_() || ElapsedSince(start) >= kPollWindowMs) {
            SetMessage(kPollTimeout);
            return;
        }
        const int result = cgi_.Query(path);
        SetProgress(static_cast<int32_t>(40 + uint64_t{ElapsedSince(start)} * 60 / kPollWindowMs));
        if (result != qrOk) {
            if (ElapsedSince(start) >= kFailureLimitMs) {
                SetMessage(kQueryError);
                return;
            }
            platform::SleepUnless(kPollPauseMs, stop_);
            continue;
        }
        char value[sizeof ParamEntry::Value];
        if (cgi_.FindParam("finish", value)) {
            const long finish = std::strtol(value, nullptr, 10);
            if (finish == 3) {
                SetMessage(kUpgradeFail);
                return;
            }
            if (finish != 1) {
                SetMessage(kUpgradeSuccess);
                return;
            }
        }
        platform::SleepUnless(kPollPauseMs, stop_);
    }
}

}  // namespace update
