#include "tools/simcam/SimCamera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "tools/simcam/Discovery.h"
#include "tools/simcam/RateLimit.h"

namespace simcam {
namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxPartHead = 8 * 1024;
// Large reads keep the simulator far from being the bottleneck of a loopback upload.
constexpr size_t kIoBuffer = 256 * 1024;
constexpr int kLingerMs = 2000;

constexpr std::string_view kUploadPath = "/cgi/maker/firmwareupgrade.cgi";
constexpr std::string_view kParamPath = "/cgi/admin/param.cgi";
constexpr std::string_view kResetPath = "/cgi/admin/hardfactorydefault.cgi";
constexpr std::string_view kFinishPath = "/cgi/maker/finish.cgi";

// None of the refusals may hold the characters 200 anywhere: clients look for them in the
// whole answer.
constexpr std::string_view kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\n"
    "WWW-Authenticate: Basic realm=\"camera\"\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 14\r\n\r\n"
    "Unauthorized\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 13\r\n\r\n"
    "Bad request\r\n";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 11\r\n\r\n"
    "Not found\r\n";
constexpr std::string_view kLengthRequired =
    "HTTP/1.1 411 Length Required\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 17\r\n\r\n"
    "Length required\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kRequestFailedBody = "Request failed\r\n";

char LowerChar(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerChar(a[i]) != LowerChar(b[i])) return false;
    }
    return true;
}

bool IStartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && IEquals(s.substr(0, prefix.size()), prefix);
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of the first header line called `name` (any case) in a head or part head.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
    size_t pos = head.find("\r\n");  // skip the first line
    if (pos == std::string_view::npos) return std::nullopt;
    pos += 2;
    while (pos < head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(pos, end - pos);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && IEquals(Trim(line.substr(0, colon)), name)) {
            return Trim(line.substr(colon + 1));
        }
        pos = end + 2;
    }
    return std::nullopt;
}

// Digits only, no sign, no overflow.
std::optional<uint64_t> ParseSize(std::string_view s) {
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = value(c);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

bool Authorized(std::string_view head, const std::string& user, const std::string& password) {
    if (user.empty()) return true;
    auto value = HeaderValue(head, "Authorization");
    if (!value || !IStartsWith(*value, "Basic ")) return false;
    auto decoded = DecodeBase64(Trim(value->substr(6)));
    return decoded && *decoded == user + ":" + password;
}

std::string PercentDecode(std::string_view s) {
    auto hex = [](char c) {
        return (c >= '0' && c <= '9')                         ? c - '0'
               : (LowerChar(c) >= 'a' && LowerChar(c) <= 'f') ? LowerChar(c) - 'a' + 10
                                                              : -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string QueryValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        size_t eq = pair.find('=');
        if (PercentDecode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string()
                                                : PercentDecode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::string();
}

// Printable, bounded, for the log.
std::string Printable(std::string_view s, size_t limit = 200) {
    std::string out;
    for (char c : s.substr(0, std::min(s.size(), limit))) {
        out.push_back((c >= 0x20 && c < 0x7F) ? c : '?');
    }
    if (s.size() > limit) out += "...";
    return out;
}

std::string OkAnswer(std::string_view body) {
    char head[128];
    std::snprintf(head, sizeof head,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n\r\n",
                  body.size());
    return std::string(head) + std::string(body);
}

// The answer to a GET under a misbehaviour switch. KeepOpen, NoAnswer and Slow change only when
// and whether it is sent.
std::string GetAnswer(HttpMode mode, std::string_view body) {
    char head[128];
    switch (mode) {
        case HttpMode::ZeroLength:
            return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n";
        case HttpMode::LengthCase:
            std::snprintf(
                head, sizeof head,
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\ncontent-length: %zu\r\n\r\n",
                body.size());
            return std::string(head) + std::string(body);
        case HttpMode::RequestFailed:
            return OkAnswer(kRequestFailedBody);
        case HttpMode::ShortBody: {
            std::string full = OkAnswer(body);
            return full.substr(0, full.size() - (body.size() - body.size() / 2));
        }
        default:
            return OkAnswer(body);
    }
}

std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0F]);
    }
    return out;
}

// Checks a multipart body as it streams past, in either of two framings, both opened by the
// line "--B" and one part head:
//  - the part head has a Content-Length: exactly that many package bytes, then the closing line
//    "--B" directly after them (strict; a CR LF in between is an error);
//  - it has none (form uploads of common clients): the package runs up to the delimiter
//    CR LF "--B", which must be the last one: "--" and an optional CR LF follow.
// The package is hashed on the way and never kept; of the second form only a tail shorter than
// the delimiter waits, in case it begins one.
class MultipartChecker {
  public:
    MultipartChecker(const std::string& boundary, bool hash)
        : openingLine_("--" + boundary + "\r\n"),
          delimiter_("\r\n--" + boundary),
          ctx_(hash ? EVP_MD_CTX_new() : nullptr) {
        if (hash && (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)) {
            Fail("cannot set up SHA-256");
        }
    }
    ~MultipartChecker() { EVP_MD_CTX_free(ctx_); }
    MultipartChecker(const MultipartChecker&) = delete;
    MultipartChecker& operator=(const MultipartChecker&) = delete;

    // Consumes n bytes; false once the framing is known to be wrong.
    bool Feed(const char* p, size_t n) {
        while (n > 0 && stage_ != Stage::Failed) {
            size_t used = 0;
            switch (stage_) {
                case Stage::Opening:
                    used = Match(p, n, openingLine_, Stage::PartHead,
                                 "body does not start with the opening line");
                    break;
                case Stage::PartHead:
                    used = TakePartHead(p, n);
                    break;
                case Stage::Data:
                    used = static_cast<size_t>(std::min<uint64_t>(n, size_ - received_));
                    Hash(p, used);
                    if (received_ == size_ && stage_ == Stage::Data) stage_ = Stage::Closing;
                    break;
                case Stage::Closing:
                    used = Match(p, n, openingLine_, Stage::Done,
                                 "no closing line directly after the package data");
                    break;
                case Stage::Search:
                    used = Search(p, n);
                    break;
                case Stage::LastMark:
                    used = Match(p, n, "--", Stage::LastEnd,
                                 "the delimiter after the package is not the last");
                    break;
                case Stage::LastEnd:
                    used = Match(p, n, "\r\n", Stage::Done, "bytes after the closing delimiter");
                    break;
                case Stage::Done:
                    Fail("bytes after the closing line");
                    break;
                case Stage::Failed:
                    break;
            }
            p += used;
            n -= used;
        }
        return stage_ != Stage::Failed;
    }
    bool Done() const { return stage_ == Stage::Done; }
    bool Failed() const { return stage_ == Stage::Failed; }
    void Reject(const std::string& why) { Fail(why); }
    // Called when the body has ended.
    void Finish() {
        // The CR LF after the last delimiter is optional.
        if (stage_ == Stage::LastEnd && matched_ == 0) stage_ = Stage::Done;
        if (stage_ != Stage::Done && stage_ != Stage::Failed) {
            Fail(stage_ == Stage::Data || stage_ == Stage::Search
                     ? "body ends inside the package data"
                     : "body ends before the closing line");
        }
    }
    const std::string& Error() const { return error_; }
    uint64_t Received() const { return received_; }
    const std::string& PartHead() const { return partHead_; }
    std::string Sha256() {
        if (ctx_ == nullptr) return "";
        if (stage_ != Stage::Done && !(stage_ == Stage::Failed && dataComplete_)) return "";
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
        return Hex(digest, len);
    }

  private:
    enum class Stage { Opening, PartHead, Data, Closing, Search, LastMark, LastEnd, Done, Failed };

    void Fail(const std::string& why) {
        if (stage_ == Stage::Failed) return;
        dataComplete_ = stage_ == Stage::Closing || stage_ == Stage::LastMark ||
                        stage_ == Stage::LastEnd || stage_ == Stage::Done;
        stage_ = Stage::Failed;
        error_ = why;
    }

    void Hash(const char* p, size_t n) {
        if (n == 0) return;
        if (ctx_ != nullptr && EVP_DigestUpdate(ctx_, p, n) != 1) Fail("SHA-256 failed");
        received_ += n;
    }

    // Matches the next bytes against `text`, which may arrive split over several reads.
    size_t Match(const char* p, size_t n, std::string_view text, Stage next, const char* error) {
        size_t k = std::min(n, text.size() - matched_);
        if (std::memcmp(p, text.data() + matched_, k) != 0) {
            Fail(error);
            return k;
        }
        matched_ += k;
        if (matched_ == text.size()) {
            matched_ = 0;
            stage_ = next;
        }
        return k;
    }

    size_t TakePartHead(const char* p, size_t n) {
        size_t before = partHead_.size();
        size_t k = std::min(n, kMaxPartHead + 4 - before);
        partHead_.append(p, k);
        size_t end = partHead_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
        if (end == std::string::npos) {
            if (partHead_.size() > kMaxPartHead) Fail("part head too long");
            return k;
        }
        partHead_.resize(end + 4);
        // The part head has no request line: look its fields up behind a dummy first line.
        const std::string lines = "\r\n" + partHead_;
        auto length = HeaderValue(lines, "Content-Length");
        auto size = length ? ParseSize(*length) : std::nullopt;
        if (!length) {
            stage_ = Stage::Search;
        } else if (!size) {
            Fail("part head has no valid Content-Length");
        } else {
            size_ = *size;
            stage_ = size_ == 0 ? Stage::Closing : Stage::Data;
        }
        return partHead_.size() - before;
    }

    // Package bytes up to the delimiter. The stream seen is held_ followed by p[0..n); held_ is
    // shorter than the delimiter, so a delimiter that begins in it ends within the first
    // delimiter-size - 1 bytes of p, and one that begins in p is found there in one pass.
    size_t Search(const char* p, size_t n) {
        const size_t d = delimiter_.size();
        const size_t held = held_.size();
        size_t at = std::string::npos;  // in the stream
        if (held > 0) {
            junction_.assign(held_).append(p, std::min(n, d - 1));
            at = junction_.find(delimiter_);
        }
        if (at == std::string::npos) {
            const void* hit = memmem(p, n, delimiter_.data(), d);
            if (hit != nullptr) at = held + static_cast<size_t>(static_cast<const char*>(hit) - p);
        }
        if (at != std::string::npos) {
            // Hash the package bytes before the delimiter: first the held ones, then p's.
            Hash(held_.data(), std::min(at, held));
            if (at > held) Hash(p, at - held);
            held_.clear();
            if (stage_ == Stage::Search) stage_ = Stage::LastMark;
            return at + d - held;
        }
        // No delimiter yet: all but the last d - 1 bytes of the stream are package.
        const size_t total = held + n;
        const size_t keep = std::min(total, d - 1);
        const size_t sure = total - keep;
        const size_t fromHeld = std::min(sure, held);
        Hash(held_.data(), fromHeld);
        Hash(p, sure - fromHeld);
        held_.erase(0, fromHeld);
        held_.append(p + (sure - fromHeld), n - (sure - fromHeld));
        return n;
    }

    std::string openingLine_;  // "--B" CR LF: opens the body, and closes it in the strict form
    std::string delimiter_;    // CR LF "--B": ends the package in the other form
    EVP_MD_CTX* ctx_;
    Stage stage_ = Stage::Opening;
    size_t matched_ = 0;
    std::string partHead_;
    uint64_t size_ = 0;
    uint64_t received_ = 0;
    std::string held_;      // stream tail that may begin the delimiter, not yet hashed
    std::string junction_;  // held_ and the start of the next read, searched together
    bool dataComplete_ = false;
    std::string error_;
};

struct Request {
    std::string head;
    std::string method;
    std::string path;  // without the query, "/" first
    std::string query;
    std::string line;  // the request line, for the log
};

std::optional<Request> ParseRequest(std::string head) {
    Request r;
    size_t eol = head.find("\r\n");
    r.line = head.substr(0, eol);
    size_t sp1 = r.line.find(' ');
    size_t sp2 = r.line.rfind(' ');
    if (sp1 == std::string::npos || sp2 <= sp1) return std::nullopt;
    r.method = r.line.substr(0, sp1);
    std::string_view target = std::string_view(r.line).substr(sp1 + 1, sp2 - sp1 - 1);
    if (!IStartsWith(std::string_view(r.line).substr(sp2 + 1), "HTTP/")) return std::nullopt;
    // The absolute form a client sends to a proxy: drop the scheme and the authority.
    if (IStartsWith(target, "http://")) {
        target.remove_prefix(7);
        size_t slash = target.find('/');
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return std::nullopt;
    size_t q = target.find('?');
    r.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
    r.head = std::move(head);
    return r;
}

// Binds and listens at addr; -1 with errno set and `what` naming the step on failure.
int OpenListener(const sockaddr_in& addr, const char*& what) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        what = "web socket";
        return -1;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    what = "web bind";
    bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    if (ok) {
        what = "web listen";
        ok = listen(fd, 64) == 0;
    }
    if (!ok) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sets group.name in the parameter table, adding it if absent.
void SetParameter(Config& c, const std::string& group, const std::string& name,
                  const std::string& value) {
    for (auto& [g, params] : c.Groups) {
        if (g != group) continue;
        for (auto& [n, v] : params) {
            if (n == name) {
                v = value;
                return;
            }
        }
        params.emplace_back(name, value);
        return;
    }
    c.Groups.push_back({group, {{name, value}}});
}

std::string GetParameter(const Config& c, const std::string& group, const std::string& name) {
    for (const auto& [g, params] : c.Groups) {
        if (g != group) continue;
        for (const auto& [n, v] : params) {
            if (n == name) return v;
        }
    }
    return "";
}

}  // namespace

std::string NextVersion(const std::string& old) {
    size_t end = old.size();
    while (end > 0 && (old[end - 1] < '0' || old[end - 1] > '9')) --end;
    if (end == 0) return old + (old.empty() ? "1" : ".1");
    std::string out = old;
    size_t i = end;
    // Decimal increment of the digit run that ends at `end`, carrying to the left.
    while (i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
        if (out[i - 1] != '9') {
            ++out[i - 1];
            return out;
        }
        out[i - 1] = '0';
        --i;
    }
    out.insert(i, 1, '1');
    return out;
}

struct SimCamera::Impl {
    struct Connection {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // What is asked of the listener.
    enum class Down { No, ForGood, Restart };
    using SteadyClock = std::chrono::steady_clock;

    explicit Impl(Config c) : config(std::move(c)) {}

    mutable std::mutex mu;  // guards config, stats, finishAnswered, upgradePending
    mutable std::condition_variable changed;
    Config config;
    Stats stats;
    int finishAnswered = 0;
    bool upgradePending = false;  // an upload was accepted: a successful finish restarts

    std::atomic<bool> running{false};
    int wakeRead = -1;  // readable once Stop has begun
    int wakeWrite = -1;
    DiscoveryResponder responder;  // the camera's own; a fleet camera uses a shared one
    // Only the accept thread (and Start and Stop) change listenFd, under listenMu.
    std::mutex listenMu;
    int listenFd = -1;
    Down down = Down::No;
    RestartMode restartMode = RestartMode::Off;
    SteadyClock::time_point restartAt;
    sockaddr_in listenAddr{};  // where the listener binds again after a restart
    std::atomic<uint16_t> httpPort{0};
    std::atomic<uint16_t> discoveryPort{0};
    std::thread acceptThread;
    std::mutex connMu;
    std::list<std::unique_ptr<Connection>> connections;

    Config Snapshot() const {
        std::lock_guard<std::mutex> lock(mu);
        return config;
    }
    template <typename F>
    void UpdateStats(F f) {
        {
            std::lock_guard<std::mutex> lock(mu);
            f(stats);
        }
        changed.notify_all();
    }
    void Log(const Config& c, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        if (!c.LogRequests) return;
        char line[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof line, fmt, args);
        va_end(args);
        std::fprintf(stderr, "%s: %s\n", c.LogName.c_str(), line);
    }

    // 1 when fd is ready for events, 0 after timeoutMs (-1: no limit), -1 once Stop has begun.
    int Wait(int fd, short events, int timeoutMs) const {
        pollfd p[2] = {{wakeRead, POLLIN, 0}, {fd, events, 0}};
        const nfds_t count = fd >= 0 ? 2 : 1;
        for (;;) {
            int r = poll(p, count, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[0].revents != 0) return -1;
            return r == 0 ? 0 : 1;
        }
    }
    bool SendAll(int fd, std::string_view data) const {
        while (!data.empty()) {
            if (Wait(fd, POLLOUT, -1) <= 0) return false;
            ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) return false;
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Reads and drops input until the peer closes, Stop, or limitMs (-1: no limit) pass.
    void DrainUntilClosed(int fd, int limitMs) const {
        char sink[4096];
        auto deadline = SteadyClock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            int wait = -1;
            if (limitMs >= 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - SteadyClock::now());
                if (left.count() <= 0) return;
                wait = static_cast<int>(left.count());
            }
            if (Wait(fd, POLLIN, wait) <= 0) return;
            ssize_t n = recv(fd, sink, sizeof sink, 0);
            if (n <= 0) return;
        }
    }
    // Ends our side and lets the peer read everything before the socket goes (a close with
    // unread input would reset the connection and could destroy the answer in flight).
    void CloseGently(int fd) const {
        shutdown(fd, SHUT_WR);
        DrainUntilClosed(fd, kLingerMs);
    }

    // Stops accepting connections at once and for good; the accept thread closes the socket.
    void StopListening() {
        std::lock_guard<std::mutex> lock(listenMu);
        down = Down::ForGood;
        if (listenFd >= 0) shutdown(listenFd, SHUT_RDWR);
    }
    // Refuses connections at once; the accept thread opens the listener again when it is time.
    void BeginRestart(const Config& c) {
        {
            std::lock_guard<std::mutex> lock(listenMu);
            if (down != Down::No || listenFd < 0) return;
            down = Down::Restart;
            restartMode = c.Restart;
            restartAt = SteadyClock::now() + std::chrono::milliseconds(c.RestartMs);
            shutdown(listenFd, SHUT_RDWR);
        }
        UpdateStats([](Stats& s) {
            ++s.Restarts;
            s.WebDown = true;
        });
        if (c.Restart == RestartMode::NeverBack) {
            Log(c, "restarting: the web side stays down");
        } else {
            Log(c, "restarting: the web side is down for %d ms", c.RestartMs);
        }
    }

    bool Start(bool ownDiscovery);
    void Stop();
    std::vector<std::string> AnswerDiscovery(std::string_view datagram, const std::string& from);
    void AcceptLoop();
    // Waits out a restart and opens the listener again; false if it stays down.
    bool ComeBack(RestartMode mode, SteadyClock::time_point at);
    void Serve(int fd, std::string peer);
    void HandleGet(int fd, const Request& r, const std::string& peer);
    void HandleFinish(int fd, const Request& r, const std::string& peer);
    void HandleUpload(int fd, const Request& r, const std::string& peer, std::vector<char>& buf,
                      size_t bodyStart, size_t have);
    // Sends a GET answer under the current HttpMode, then closes or keeps the connection.
    void AnswerGet(int fd, const Config& c, std::string_view body);
};

bool SimCamera::Impl::Start(bool ownDiscovery) {
    Config c = Snapshot();
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::fprintf(stderr, "%s: pipe: %s\n", c.LogName.c_str(), std::strerror(errno));
        return false;
    }
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    {
        std::lock_guard<std::mutex> lock(listenMu);
        down = Down::No;
    }

    auto fail = [&](const char* what) {
        std::fprintf(stderr, "%s: %s: %s\n", c.LogName.c_str(), what, std::strerror(errno));
        responder.Stop();
        if (listenFd >= 0) close(listenFd);
        close(wakeRead);
        close(wakeWrite);
        listenFd = wakeRead = wakeWrite = -1;
        return false;
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, c.BindAddress.c_str(), &addr.sin_addr) != 1) {
        errno = EINVAL;
        return fail("bad bind address");
    }
    in_addr cameraAddress{};
    if (c.DiscoveryEnabled && inet_pton(AF_INET, c.CameraAddress.c_str(), &cameraAddress) != 1) {
        errno = EINVAL;
        return fail("bad camera address");
    }
    if (c.HttpEnabled) {
        addr.sin_port = htons(c.HttpPort);
        const char* what = "";
        const int fd = OpenListener(addr, what);
        if (fd < 0) return fail(what);
        listenFd = fd;
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
        httpPort.store(ntohs(bound.sin_port));
        listenAddr = addr;
        listenAddr.sin_port = bound.sin_port;
    }
    const bool discovery = ownDiscovery && c.DiscoveryEnabled;
    if (discovery) {
        const char* what = "";
        if (!responder.Bind(c.BindAddress, c.DiscoveryPort, what)) return fail(what);
        discoveryPort.store(responder.Port());
    }
    running.store(true);
    if (discovery) {
        responder.Start({[this](std::string_view datagram, const std::string& from) {
            return AnswerDiscovery(datagram, from);
        }});
    }
    if (listenFd >= 0) acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
}

void SimCamera::Impl::Stop() {
    if (!running.exchange(false)) return;
    const char byte = 1;
    while (write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
    responder.Stop();
    if (acceptThread.joinable()) acceptThread.join();
    std::list<std::unique_ptr<Connection>> rest;
    {
        std::lock_guard<std::mutex> lock(connMu);
        rest.swap(connections);
    }
    for (auto& conn : rest) conn->thread.join();
    close(wakeRead);
    close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

std::vector<std::string> SimCamera::Impl::AnswerDiscovery(std::string_view datagram,
                                                          const std::string& from) {
    if (!IsDiscoveryRequest(datagram)) return {};
    Config c = Snapshot();
    if (!c.DiscoveryEnabled) return {};
    UpdateStats([](Stats& s) { ++s.DiscoveryRequests; });
    in_addr camera{};
    inet_pton(AF_INET, c.CameraAddress.c_str(), &camera);
    int webPort = c.ReplyWebPort >= 0 ? c.ReplyWebPort : httpPort.load();
    if (webPort == 0 && c.ReplyWebPort < 0) webPort = c.HttpPort;
    std::vector<std::string> replies = DiscoveryReplies(datagram, c.Discovery, camera, webPort);
    const size_t size =
        c.Discovery == DiscoveryMode::WrongLength ? kDiscoveryReplySize - 1 : kDiscoveryReplySize;
    Log(c, "discovery request seq=%u from %s, %zu replies of %zu bytes",
        static_cast<unsigned>(static_cast<uint8_t>(datagram[11]) |
                              (static_cast<uint8_t>(datagram[12]) << 8)),
        from.c_str(), replies.size(), size);
    return replies;
}

void SimCamera::Impl::AcceptLoop() {
    for (;;) {
        // The timeout is a safety net for StopListening and restarts; shutdown normally wakes
        // the poll.
        int r = Wait(listenFd, POLLIN, 200);
        if (r < 0) break;
        Down asked = Down::No;
        RestartMode mode = RestartMode::Off;
        SteadyClock::time_point at;
        {
            std::lock_guard<std::mutex> lock(listenMu);
            asked = down;
            mode = restartMode;
            at = restartAt;
        }
        if (asked == Down::ForGood) break;
        if (asked == Down::Restart) {
            {
                std::lock_guard<std::mutex> lock(listenMu);
                close(listenFd);
                listenFd = -1;
            }
            if (mode == RestartMode::NeverBack || !ComeBack(mode, at)) break;
            continue;
        }
        if (r == 0) continue;
        sockaddr_in peerAddr{};
        socklen_t len = sizeof peerAddr;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&peerAddr), &len, SOCK_CLOEXEC);
        if (fd < 0) continue;
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peerAddr.sin_addr, host, sizeof host);
        std::string peer = std::string(host) + ":" + std::to_string(ntohs(peerAddr.sin_port));

        std::lock_guard<std::mutex> lock(connMu);
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done.load()) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        auto conn = std::make_unique<Connection>();
        Connection* raw = conn.get();
        conn->thread = std::thread([this, fd, peer, raw] {
            Serve(fd, peer);
            close(fd);
            raw->done.store(true);
        });
        connections.push_back(std::move(conn));
    }
    std::lock_guard<std::mutex> lock(listenMu);
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
}

bool SimCamera::Impl::ComeBack(RestartMode mode, SteadyClock::time_point at) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - SteadyClock::now()).count();
    if (left > 0 && Wait(-1, 0, static_cast<int>(left)) < 0) return false;  // Stop
    Config c;
    {
        // A restarted camera has forgotten the upgrade: the finish script starts over.
        std::lock_guard<std::mutex> lock(mu);
        finishAnswered = 0;
        upgradePending = false;
        if (mode == RestartMode::NewVersion) {
            const std::string version =
                config.NewVersion.empty()
                    ? NextVersion(GetParameter(config, "General", "ProdBuild"))
                    : config.NewVersion;
            SetParameter(config, "General", "ProdBuild", version);
        }
        c = config;
    }
    const char* what = "";
    const int fd = OpenListener(listenAddr, what);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s after the restart: %s\n", c.LogName.c_str(), what,
                     std::strerror(errno));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(listenMu);
        if (down != Down::Restart) {  // stopped for good meanwhile
            close(fd);
            return false;
        }
        listenFd = fd;
        down = Down::No;
    }
    UpdateStats([](Stats& s) { s.WebDown = false; });
    Log(c, "restarted: ProdBuild=%s", Printable(GetParameter(c, "General", "ProdBuild")).c_str());
    return true;
}
void SimCamera::Impl::Serve(int fd, std::string peer) {
    std::vector<char> buf(kIoBuffer);
    size_t have = 0;
    size_t headEnd = 0;
    for (;;) {
        if (Wait(fd, POLLIN, -1) <= 0) return;
        ssize_t n = recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) return;
        size_t from = have >= 3 ? have - 3 : 0;
        have += static_cast<size_t>(n);
        std::string_view seen(buf.data(), have);
        size_t end = seen.find("\r\n\r\n", from);
        if (end != std::string_view::npos && end + 4 <= kMaxHead) {
            headEnd = end + 4;
            break;
        }
        if (have >= kMaxHead) {
            Log(Snapshot(), "%s: request head too long", peer.c_str());
            SendAll(fd, kBadRequest);
            CloseGently(fd);
            return;
        }
    }
    std::string head(buf.data(), headEnd);
    UpdateStats([&](Stats& s) { s.Heads.push_back(head); });
    auto request = ParseRequest(std::move(head));
    if (!request) {
        Log(Snapshot(), "%s: bad request line", peer.c_str());
        SendAll(fd, kBadRequest);
        CloseGently(fd);
        return;
    }
    if (request->method == "POST" && request->path == kUploadPath) {
        HandleUpload(fd, *request, peer, buf, headEnd, have);
    } else if (request->method == "GET") {
        HandleGet(fd, *request, peer);
    } else {
        Log(Snapshot(), "%s: %s -> 404", peer.c_str(), Printable(request->line).c_str());
        SendAll(fd, kNotFound);
        CloseGently(fd);
    }
}

void SimCamera::Impl::AnswerGet(int fd, const Config& c, std::string_view body) {
    switch (c.Http) {
        case HttpMode::NoAnswer:
            DrainUntilClosed(fd, -1);
            return;
        case HttpMode::Slow:
            if (Wait(-1, 0, c.SlowDelayMs) < 0) return;
            break;
        default:
            break;
    }
    if (!SendAll(fd, GetAnswer(c.Http, body))) return;
    if (c.Http == HttpMode::KeepOpen) {
        DrainUntilClosed(fd, -1);
    } else {
        CloseGently(fd);
    }
}

void SimCamera::Impl::HandleGet(int fd, const Request& r, const std::string& peer) {
    if (r.path == kFinishPath) {
        HandleFinish(fd, r, peer);
        return;
    }
    Config c = Snapshot();
    const std::string lineText = Printable(r.line);
    const char* line = lineText.c_str();
    const bool admin = r.path.rfind("/cgi/admin/", 0) == 0;
    const bool maker = r.path.rfind("/cgi/maker/", 0) == 0;
    if ((admin && !Authorized(r.head, c.AdminUser, c.AdminPassword)) ||
        (maker && !Authorized(r.head, c.MakerUser, c.MakerPassword))) {
        Log(c, "%s: %s -> 401", peer.c_str(), line);
        SendAll(fd, kUnauthorized);
        CloseGently(fd);
        return;
    }
    std::string body;
    if (r.path == kParamPath) {
        if (QueryValue(r.query, "action") != "list") {
            Log(c, "%s: %s -> 400", peer.c_str(), line);
            SendAll(fd, kBadRequest);
            CloseGently(fd);
            return;
        }
        const std::string group = QueryValue(r.query, "group");
        const std::string name = QueryValue(r.query, "name");
        for (const auto& [g, params] : c.Groups) {
            if (!group.empty() && g != group) continue;
            std::string lines;
            for (const auto& [n, v] : params) {
                if (name.empty() || n == name) lines += n + "=" + v + "\r\n";
            }
            if (!lines.empty() || name.empty()) body += "[" + g + "]\r\n" + lines;
        }
        // No "=" in it, so a client finds no parameter.
        if (body.empty()) body = "# Error: no such parameter\r\n";
    } else if (r.path == kResetPath) {
        UpdateStats([](Stats& s) { ++s.ResetRequests; });
        body = "Reset=OK\r\n";
    } else {
        Log(c, "%s: %s -> 404", peer.c_str(), line);
        SendAll(fd, kNotFound);
        CloseGently(fd);
        return;
    }
    Log(c, "%s: %s -> 200", peer.c_str(), line);
    AnswerGet(fd, c, body);
}

void SimCamera::Impl::HandleFinish(int fd, const Request& r, const std::string& peer) {
    Config c;
    bool refuse = false;
    bool unreachable = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        c = config;
        int index = ++stats.FinishQueries;
        refuse = index <= c.RefuseFirstFinish;
        unreachable = c.StopAfterFinishQueries >= 0 && finishAnswered >= c.StopAfterFinishQueries;
    }
    changed.notify_all();
    std::string line = Printable(r.line);
    if (refuse || unreachable) {
        if (unreachable) StopListening();
        Log(c, "%s: %s -> closed without answer", peer.c_str(), line.c_str());
        return;  // the caller closes the connection
    }
    if (!Authorized(r.head, c.MakerUser, c.MakerPassword)) {
        Log(c, "%s: %s -> 401", peer.c_str(), line.c_str());
        SendAll(fd, kUnauthorized);
        CloseGently(fd);
        return;
    }
    if (c.Http == HttpMode::NoAnswer) {
        Log(c, "%s: %s -> no answer", peer.c_str(), line.c_str());
        DrainUntilClosed(fd, -1);
        return;
    }
    std::string value;
    bool last = false;
    std::optional<Config> restart;  // the switches of a restart that this answer begins
    {
        std::lock_guard<std::mutex> lock(mu);
        const auto& script = config.FinishScript;
        if (!script.empty()) {
            value =
                script[std::min<size_t>(static_cast<size_t>(finishAnswered), script.size() - 1)];
        }
        ++finishAnswered;
        last =
            config.StopAfterFinishQueries >= 0 && finishAnswered >= config.StopAfterFinishQueries;
        const bool success = !c.FinishWithoutKey && !script.empty() && value != "1" && value != "3";
        if (success && upgradePending && config.Restart != RestartMode::Off) {
            upgradePending = false;
            restart = config;
        }
    }
    // Stop listening before the answer goes out, so the client's next query is surely refused.
    if (last) {
        StopListening();
    } else if (restart) {
        BeginRestart(*restart);
    }
    std::string body = (c.FinishWithoutKey || c.FinishScript.empty()) ? "status=busy\r\n"
                                                                      : "finish=" + value + "\r\n";
    Log(c, "%s: %s -> 200 %s", peer.c_str(), line.c_str(),
        Printable(body.substr(0, body.size() - 2)).c_str());
    AnswerGet(fd, c, body);
}

void SimCamera::Impl::HandleUpload(int fd, const Request& r, const std::string& peer,
                                   std::vector<char>& buf, size_t bodyStart, size_t have) {
    Config c = Snapshot();
    const std::string line = Printable(r.line);
    auto lengthText = HeaderValue(r.head, "Content-Length");
    auto length = lengthText ? ParseSize(*lengthText) : std::nullopt;
    std::string boundary;
    if (auto type = HeaderValue(r.head, "Content-Type")) {
        size_t at = type->find("boundary=");
        if (IStartsWith(*type, "multipart/form-data") && at != std::string_view::npos) {
            std::string_view b = type->substr(at + 9);
            b = b.substr(0, b.find(';'));
            if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
            boundary = std::string(b);
        }
    }
    size_t span = 0;
    UpdateStats([&](Stats& s) {
        span = s.UploadSpans.size();
        s.UploadSpans.push_back({std::chrono::steady_clock::now(), {}});
        ++s.Uploads;
        s.UploadValid = false;
        s.UploadError.clear();
        s.UploadSize = 0;
        s.UploadSha256.clear();
        s.UploadPartHead.clear();
    });
    auto judged = [&](const std::string& error, uint64_t size, std::string sha,
                      std::string partHead) {
        UpdateStats([&](Stats& s) {
            s.UploadValid = error.empty();
            s.UploadError = error;
            s.UploadSize = size;
            s.UploadSha256 = std::move(sha);
            s.UploadPartHead = std::move(partHead);
            s.UploadSpans[span].End = std::chrono::steady_clock::now();
            ++s.UploadsChecked;
        });
    };
    if (!length || boundary.empty()) {
        // Without a usable length the body cannot be delimited: answer and close.
        const bool missing = !lengthText.has_value();
        const char* why = missing   ? "request has no Content-Length"
                          : !length ? "request has an invalid Content-Length"
                                    : "request is not multipart/form-data with a boundary";
        judged(why, 0, "", "");
        Log(c, "%s: %s -> %s (%s)", peer.c_str(), line.c_str(), missing ? "411" : "400", why);
        SendAll(fd, missing ? kLengthRequired : kBadRequest);
        CloseGently(fd);
        return;
    }
    if (auto expect = HeaderValue(r.head, "Expect"); expect && IEquals(*expect, "100-continue")) {
        SendAll(fd, kContinue);
    }

    MultipartChecker checker(boundary, c.UploadHash);
    uint64_t remaining = *length;
    auto feed = [&](const char* p, size_t n) {
        checker.Feed(p, n);
        remaining -= n;
        // Framing complete but more announced: do not wait for bytes that should not exist.
        if (checker.Done() && remaining > 0) {
            checker.Reject("Content-Length announces more than the multipart body holds");
        }
    };
    // A paced camera reads at most its rate; bytes that came with the head count as well.
    std::optional<TokenBucket> pace;
    if (c.UploadRate > 0) pace.emplace(c.UploadRate, TokenBucket::Clock::now());
    const size_t first = static_cast<size_t>(std::min<uint64_t>(have - bodyStart, remaining));
    if (pace) pace->Spend(first);
    feed(buf.data() + bodyStart, first);
    bool ended = false;
    while (remaining > 0 && !checker.Failed()) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining));
        if (pace) {
            TokenBucket::Clock::duration wait{};
            const uint64_t allowed = pace->Allow(want, TokenBucket::Clock::now(), wait);
            if (allowed == 0) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
                if (Wait(-1, 0, static_cast<int>(ms)) < 0) return;  // Stop
                continue;
            }
            want = static_cast<size_t>(allowed);
        }
        if (Wait(fd, POLLIN, -1) < 0) return;  // Stop
        ssize_t n = recv(fd, buf.data(), want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
            break;
        }
        if (pace) pace->Spend(static_cast<uint64_t>(n));
        feed(buf.data(), static_cast<size_t>(n));
    }
    if (ended && !checker.Failed()) {
        checker.Reject("connection ended before Content-Length bytes");
    }
    checker.Finish();
    const std::string error = checker.Error();
    judged(error, checker.Received(), checker.Sha256(), checker.PartHead());

    const bool authorized = Authorized(r.head, c.MakerUser, c.MakerPassword);
    std::string answer;
    const char* outcome = "200";
    if (!authorized || c.Upload == UploadMode::Unauthorized) {
        answer = kUnauthorized;
        outcome = "401";
    } else if (!error.empty()) {
        answer = kBadRequest;
        outcome = "400";
    } else if (c.Upload == UploadMode::RequestFailed) {
        answer = OkAnswer(kRequestFailedBody);
        outcome = "200 Request failed";
    } else if (c.Upload == UploadMode::NoAnswer) {
        outcome = "no answer";
    } else {
        answer = OkAnswer("OK\r\n");
        // Before the answer goes out: the client may poll as soon as it has read it.
        std::lock_guard<std::mutex> lock(mu);
        upgradePending = true;
    }
    Log(c, "%s: %s -> %s, package %llu bytes%s%s", peer.c_str(), line.c_str(), outcome,
        static_cast<unsigned long long>(checker.Received()), error.empty() ? "" : ", ",
        error.c_str());
    if (!answer.empty() && !SendAll(fd, answer)) return;
    if (!error.empty() || c.UploadCloseAfterAnswer) shutdown(fd, SHUT_WR);
    // Stay until the client closes: it keeps this connection through its polling, and a
    // rejected body may still be on its way, to be read before the client reads the answer.
    DrainUntilClosed(fd, -1);
}

SimCamera::SimCamera(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SimCamera::~SimCamera() {
    Stop();
}

bool SimCamera::Start() {
    if (impl_->running.load()) return false;
    return impl_->Start(true);
}

void SimCamera::Stop() {
    impl_->Stop();
}

uint16_t SimCamera::HttpPort() const {
    return impl_->httpPort.load();
}

uint16_t SimCamera::DiscoveryPort() const {
    return impl_->discoveryPort.load();
}

void SimCamera::Configure(const std::function<void(Config&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    change(impl_->config);
}

Stats SimCamera::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->stats;
}

bool SimCamera::WaitFor(const std::function<bool(const Stats&)>& pred, int ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                   [&] { return pred(impl_->stats); });
}

std::vector<std::string> SimCamera::AnswerDiscovery(std::string_view datagram,
                                                    const std::string& source) {
    return impl_->AnswerDiscovery(datagram, source);
}

struct Fleet::Responder : DiscoveryResponder {};

Fleet::Fleet(std::vector<Config> cameras) {
    for (Config& c : cameras) cameras_.push_back(std::make_unique<SimCamera>(std::move(c)));
}

Fleet::~Fleet() {
    Stop();
}

bool Fleet::Start() {
    // Cameras by bind address, in order of first appearance.
    std::vector<std::pair<std::string, std::vector<SimCamera*>>> addresses;
    for (auto& camera : cameras_) {
        if (camera->impl_->running.load() || !camera->impl_->Start(false)) {
            Stop();
            return false;
        }
        const std::string address = camera->impl_->Snapshot().BindAddress;
        auto it = std::find_if(addresses.begin(), addresses.end(),
                               [&](const auto& a) { return a.first == address; });
        if (it == addresses.end()) it = addresses.insert(it, {address, {}});
        it->second.push_back(camera.get());
    }
    for (const auto& [address, members] : addresses) {
        const Config first = members.front()->impl_->Snapshot();
        if (std::none_of(members.begin(), members.end(),
                         [](SimCamera* m) { return m->impl_->Snapshot().DiscoveryEnabled; })) {
            continue;
        }
        auto responder = std::make_unique<Responder>();
        const char* what = "";
        if (!responder->Bind(address, first.DiscoveryPort, what)) {
            std::fprintf(stderr, "%s: %s: %s\n", first.LogName.c_str(), what, std::strerror(errno));
            Stop();
            return false;
        }
        std::vector<DiscoveryResponder::Member> answer;
        for (SimCamera* member : members) {
            member->impl_->discoveryPort.store(responder->Port());
            answer.push_back([member](std::string_view datagram, const std::string& from) {
                return member->AnswerDiscovery(datagram, from);
            });
        }
        responder->Start(std::move(answer));
        responders_.push_back(std::move(responder));
    }
    return true;
}

void Fleet::Stop() {
    // Responders first: they call into the cameras.
    for (auto& responder : responders_) responder->Stop();
    responders_.clear();
    for (auto& camera : cameras_) camera->Stop();
}

}  // namespace simcam
