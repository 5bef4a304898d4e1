#include "workers/ThreadUpdate.h"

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

#include "app/Main.h"
#include "camera/HttpCGI.h"
#include "net/WSocket.h"
#include "platform/Clock.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kBoundary = "AsCg5y";
constexpr const char* kCgiDirectory = "maker";
constexpr const char* kUpgradeType = "overwrite";
constexpr int64_t kConnectTimeoutUs = 5000000;
constexpr int64_t kAnswerWaitUs = 5000000;

constexpr uint32_t kPollWindowMs = 120000;
constexpr uint32_t kFailureLimitMs = 60000;
constexpr uint32_t kPollPauseMs = 400;

constexpr const char* kOpenFail = "Open File Fail!";
constexpr const char* kTooLarge = "Package too large!";
constexpr const char* kConnectFail = "Connect Camera Fail!";
constexpr const char* kSendFail = "Http Sending Fail!";
constexpr const char* kSizeUnmatch = "Http Sending Size unmatch!";
constexpr const char* kAnswerTimeout = "Http Receiving Response TimeOut!";
constexpr const char* kAnswerError = "Http Response Error!";
constexpr const char* kPollTimeout = "Waiting Server Result Timeout!";
constexpr const char* kQueryError = "Http Error about query result!";
constexpr const char* kUpgradeFail = "Server result update fail!";
constexpr const char* kUpgradeSuccess = "Server result update success!";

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

TThreadUpdate::TThreadUpdate(bool CreateSuspended) : TWorkerThread(CreateSuspended) {
    AfterConstruction();
}

TThreadUpdate::~TThreadUpdate() {}

void TThreadUpdate::StartUpdate() {
    // A job that is running, or armed and about to run, reads the fields written below.
    if (State.load() > wsIdle || !Idle.load()) return;
    Form1->Button_GetIP->SetEnabled(false);
    Form1->Button_GetCamInfo->SetEnabled(false);
    Form1->Button_Update->SetEnabled(false);
    Form1->Button_FactoryReset->SetEnabled(false);
    Form1->TakeTarget(true);
    const platform::Settings& settings = platform::CurrentSettings();
    THttpCGI::CopyText(Form1->HttpCgi.UserName, sizeof Form1->HttpCgi.UserName,
                       settings.MakerUser.c_str());
    THttpCGI::CopyText(Form1->HttpCgi.Password, sizeof Form1->HttpCgi.Password,
                       settings.MakerPassword.c_str());
    Form1->StatusBar1->SetSimpleText("Update FW...");
    PackagePath = Form1->Edit_File->Text();
    Idle.store(false);
}

void TThreadUpdate::ShowUpdateStatus() {
    Form1->StatusBar1->SetSimpleText(StatusText);
    if (OnStatusShown) OnStatusShown(StatusText);
}

void TThreadUpdate::EnableCommands() {
    Form1->Button_GetIP->SetEnabled(true);
    Form1->Button_GetCamInfo->SetEnabled(true);
    Form1->Button_Update->SetEnabled(true);
    Form1->Button_FactoryReset->SetEnabled(true);
}

void TThreadUpdate::Execute() {
    TWSocket socket;
    socket_ = &socket;
    RunLoop();
    socket_ = nullptr;
}

void TThreadUpdate::SetMessage(const char* text) {
    std::snprintf(StatusText, sizeof StatusText, "%s", text);
}

void TThreadUpdate::ShowProgress() {
    // One trip to the UI thread per change of the number, not per piece or poll.
    if (Progress == shownProgress_) return;
    shownProgress_ = Progress;
    std::snprintf(StatusText, sizeof StatusText, "FW Update process %d", Progress);
    Synchronize([this] { ShowUpdateStatus(); });
}

void TThreadUpdate::RunJob() {
    shownProgress_ = -1;
    StatusText[0] = '\0';
    if (Upload()) Poll();
    EndJob();
    Idle.store(true);
}

// Sends the package; true when the camera accepted it.
bool TThreadUpdate::Upload() {
    file_ = open(PackagePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st {};
    if (file_ < 0 || fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetMessage(kOpenFail);
        return false;
    }
    Progress = 0;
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
    THttpCGI& cgi = Form1->HttpCgi;
    buffer_[0] = '\0';
    if (!cgi.BuildPostHead(buffer_, BufferSize, path) ||
        !cgi.AppendAuthorization(buffer_, BufferSize) ||
        !AppendFormat(buffer_, BufferSize, "Content-Type: multipart/form-data; boundary=%s\r\n",
                      kBoundary) ||
        !AppendFormat(buffer_, BufferSize, "Content-Length: %d\r\n\r\n",
                      static_cast<int>(bodyLength)) ||
        !AppendFormat(buffer_, BufferSize, "%s", opening)) {
        // Cannot happen within the field limits; a cut head is never sent.
        SetMessage(kSendFail);
        return false;
    }

    TWSocket& socket = *socket_;
    if (!socket.Connect(cgi.ConnectPort, cgi.ConnectHost, kConnectTimeoutUs, AF_INET,
                        SOCK_STREAM)) {
        SetMessage(kConnectFail);
        return false;
    }
    socket.Drain();
    if (!SendAll(socket, buffer_, std::strlen(buffer_))) {
        SetMessage(kSendFail);
        return false;
    }
    // The head leaves on its own as above; from the part head on, corked, the 1024-byte sends
    // leave in full segments instead of one small segment each (about a quarter more
    // throughput on loopback). Uncorked once the body is out.
    SetCork(socket, true);
    if (!SendAll(socket, partHead, partHeadLength)) {
        SetMessage(kSendFail);
        return false;
    }

    // The file is read in blocks and sent in pieces of at most 1024 bytes: one read per piece
    // would double the system calls of the loop.
    uint64_t sent = 0;
    size_t have = 0;
    size_t at = 0;
    while (!QuitRequested.load() && !Idle.load() && sent != size) {
        if (at == have) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, ReadBlock));
            ssize_t got;
            do {
                got = read(file_, block_, want);
            } while (got < 0 && errno == EINTR);
            if (got <= 0) break;
            have = static_cast<size_t>(got);
            at = 0;
        }
        const size_t piece = std::min<size_t>(have - at, BufferSize);
        if (!SendAll(socket, block_ + at, piece)) {
            // Ends the job even on the last piece: a closing line after lost data would let
            // the camera judge a broken package.
            SetMessage(kSendFail);
            return false;
        }
        at += piece;
        sent += piece;
        Progress = static_cast<int32_t>(sent * 40 / size);
        ShowProgress();
    }
    if (sent == size && !SendAll(socket, opening, openingLength)) {
        SetMessage(kSendFail);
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
    const int received = socket.ReceiveAll(buffer_, BufferSize, kAnswerWaitUs);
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
void TThreadUpdate::Poll() {
    const uint32_t start = platform::GetTickCount();
    char path[64];
    std::snprintf(path, sizeof path, "/cgi/%s/finish.cgi", kCgiDirectory);
    THttpCGI& cgi = Form1->HttpCgi;
    for (;;) {
        if (QuitRequested.load() || Idle.load() || ElapsedSince(start) >= kPollWindowMs) {
            SetMessage(kPollTimeout);
            return;
        }
        const int result = cgi.Query(path);
        Progress = static_cast<int32_t>(40 + uint64_t{ElapsedSince(start)} * 60 / kPollWindowMs);
        ShowProgress();
        if (result != qrOk) {
            if (ElapsedSince(start) >= kFailureLimitMs) {
                SetMessage(kQueryError);
                return;
            }
            platform::Sleep(kPollPauseMs);
            continue;
        }
        char value[sizeof ParamEntry::Value];
        if (cgi.FindParam("finish", value)) {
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
        platform::Sleep(kPollPauseMs);
    }
}

void TThreadUpdate::EndJob() {
    if (file_ >= 0) {
        close(file_);
        file_ = -1;
    }
    socket_->Close();
    // The job's last message is always shown, even when a progress text equal to it was.
    Synchronize([this] { ShowUpdateStatus(); });
    Synchronize([this] { EnableCommands(); });
}
