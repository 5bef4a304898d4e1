// The CGI programs of the web side: a request read, routed and answered, one per connection.
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>

#include "camera/Version.h"
#include "tools/simcam/DigestAuth.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/Multipart.h"
#include "tools/simcam/RateLimit.h"
#include "tools/simcam/Server.h"

namespace simcam {
namespace {

// Upper limit for a head gathered over several reads; beyond it Serve answers kBadRequest and
// closes. It is a quarter of kHeadBuffer, so a single read can bring a whole head and a first
// piece of the body.
constexpr size_t kMaxHead = 16 * 1024;
// A request head and the bytes that come with it. Kept below malloc's mmap threshold: a
// mapping a connection, unmapped at its end, costs each core a TLB flush.
constexpr size_t kHeadBuffer = 64 * 1024;
// Large reads keep the simulator far from being the bottleneck of a loopback upload.
constexpr size_t kBodyBuffer = 256 * 1024;

constexpr std::string_view kUploadPath = "/cgi/maker/firmwareupgrade.cgi";
constexpr std::string_view kParamPath = "/cgi/admin/param.cgi";
constexpr std::string_view kResetPath = "/cgi/admin/hardfactorydefault.cgi";
constexpr std::string_view kFinishPath = "/cgi/maker/finish.cgi";
// Part of the hash in Admit as well as of the challenge from Unauthorized. Both must use the same
// text, or no client's response would match.
constexpr const char* kDigestRealm = "camera";
// Sent in each Digest challenge and compared unchanged in Admit, so a client must return it as it
// came.
constexpr const char* kDigestOpaque = "5ccc069c403ebaf9f0171e9517f40e41";

}  // namespace

// Reads one head, then passes the connection to one handler and returns. Each read overwrites buf
// from its start, so body bytes that came with the head are in the last read, between headEnd and
// have. With a head ending at 300 in a read of 1000 bytes, HandleUpload gets 700 bytes that it
// cannot receive again.
void SimCamera::Impl::Serve(int fd, std::string peer) {
    // Left unfilled: zeroing it would cost more than most requests.
    const auto storage = std::make_unique_for_overwrite<char[]>(kHeadBuffer);
    const std::span<char> buf(storage.get(), kHeadBuffer);
    RequestHeadReader reader(kMaxHead);
    size_t have = 0;     // bytes of the last read
    size_t headEnd = 0;  // where in it the head ended
    while (!reader.Done()) {
        if (Wait(fd, POLLIN, -1) <= 0) return;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        have = static_cast<size_t>(n);
        headEnd = reader.Feed(buf.data(), have);
        if (reader.TooLong()) {
            Log(Snapshot(), "%s: request head too long", peer.c_str());
            SendAll(fd, kBadRequest);
            CloseGently(fd);
            return;
        }
    }
    const std::string& head = reader.Head();
    // Recorded before parsing, so a head with a malformed request line is kept in the stats too.
    UpdateStats([&](Stats& s) { s.Heads.push_back(head); });
    auto request = ParseRequest(head);
    if (!request) {
        Log(Snapshot(), "%s: bad request line", peer.c_str());
        SendAll(fd, kBadRequest);
        CloseGently(fd);
        return;
    }
    // Credentials are not checked here: HandleUpload judges them after the body, HandleGet and
    // HandleFinish by their own rules. A POST to another path ends in the 404 below.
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

// Decides whether the request carries the account's credentials; an empty user means that none are
// needed. With both schemes on, Basic is tried first and Digest after it. stale becomes true just
// when the Digest response is right but its nonce is used up, so that the 401 can tell the client
// to retry with a new nonce. It locks mu, so the caller must not hold it.
bool SimCamera::Impl::Admit(const Config& c, const Request& r, const std::string& user,
                            const std::string& password, bool& stale) {
    stale = false;
    if (user.empty()) return true;
    if (c.Auth != AuthScheme::Digest && Authorized(r.head, user, password)) return true;
    if (c.Auth == AuthScheme::Basic) return false;
    const std::optional<std::string_view> field = HeaderValue(r.head, "Authorization");
    const auto p = field ? DigestAuthParams(*field) : std::nullopt;
    if (!p) return false;
    auto get = [&](const char* name) {
        const auto it = p->find(name);
        return it == p->end() ? std::string() : it->second;
    };
    // The target exactly as the request line has it.
    const size_t blank = r.line.find(' ');
    // Taken between the first and the last blank: in "GET /a?b HTTP/1.1" these are at 3 and 8,
    // which leaves the four characters "/a?b". The query belongs to the target that the client
    // hashed.
    const size_t version = r.line.rfind(' ');
    const std::string target = r.line.substr(blank + 1, version - blank - 1);
    // RFC 7616 makes MD5 the default when the client names no algorithm.
    const std::string algorithm = p->count("algorithm") != 0 ? get("algorithm") : "MD5";
    const std::string nc = get("nc");
    // Exactly eight hex digits let the stoul below neither throw nor exceed 32 bits: "ffffffff" is
    // 4294967295, the largest uint32_t.
    if (get("username") != user || get("realm") != kDigestRealm || get("uri") != target ||
        get("qop") != "auth" || get("opaque") != kDigestOpaque || nc.size() != 8 ||
        nc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    const std::string ha1 = DigestHash(algorithm, user + ":" + kDigestRealm + ":" + password);
    const std::string ha2 = DigestHash(algorithm, r.method + ":" + target);
    // The response covers method, target, nonce, count and password, so a change in one of them
    // gives another hash. An empty ha1 is refused before anything is compared with it.
    if (ha1.empty() ||
        DigestHash(algorithm, ha1 + ":" + get("nonce") + ":" + nc + ":" + get("cnonce") +
                                  ":auth:" + ha2) != get("response")) {
        return false;
    }
    const uint32_t count = static_cast<uint32_t>(std::stoul(nc, nullptr, 16));
    bool admitted = false;
    {
        // The nonce is looked up after the hash has matched, so a wrong password neither uses up a
        // nonce nor raises its count. A nonce that Unauthorized did not register is refused with
        // stale left false.
        std::lock_guard<std::mutex> lock(mu);
        const auto it = nonces.find(get("nonce"));
        if (it == nonces.end()) return false;
        // Zero means no limit. With a limit of 2, a nonce whose uses have reached 2 gets a stale
        // refusal on the next right response, and its lastCount stays as it was.
        if (c.DigestNonceUses > 0 && it->second.uses >= c.DigestNonceUses) {
            stale = true;
            ++stats.StaleNonces;
        } else if (count > it->second.lastCount) {
            // A count that does not rise is a replay.
            it->second.lastCount = count;
            ++it->second.uses;
            ++stats.DigestAccepted;
            admitted = true;
        }
    }
    changed.notify_all();
    return admitted;
}

// Builds the 401 that fits the configured schemes. Except under Basic alone, each call registers a
// fresh nonce for Admit to find later. It locks mu, so it must be called without it.
std::string SimCamera::Impl::Unauthorized(const Config& c, bool stale) {
    if (c.Auth == AuthScheme::Basic) return std::string(kUnauthorized);
    unsigned char random[18];
    RAND_bytes(random, sizeof random);
    // Letters only: a refusal never holds "200", which clients look for anywhere.
    std::string nonce;
    // Each byte gives two letters from a to p, one for each half: 0x2f becomes "cp". The 18 bytes
    // make a nonce of 36 letters.
    for (const unsigned char b : random) {
        nonce += static_cast<char>('a' + (b >> 4));
        nonce += static_cast<char>('a' + (b & 15));
    }
    {
        // Registered before the caller sends the answer, so the client's retry finds its nonce
        // however soon it comes.
        std::lock_guard<std::mutex> lock(mu);
        nonces[nonce] = NonceUse{};
    }
    std::string head = "HTTP/1.1 401 Unauthorized\r\n";
    // One challenge for each algorithm, SHA-256 first as the preferred one. Both carry the same
    // nonce, so its uses are counted together whichever the client picks.
    for (const char* algorithm : {"SHA-256", "MD5"}) {
        head += std::string("WWW-Authenticate: Digest realm=\"") + kDigestRealm +
                "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + nonce +
                "\", opaque=\"" + kDigestOpaque + "\"" + (stale ? ", stale=true" : "") + "\r\n";
    }
    if (c.Auth == AuthScheme::Both) head += "WWW-Authenticate: Basic realm=\"camera\"\r\n";
    // The length 14 is the 12 letters of the text and its CR LF; a change of the text must change
    // it too.
    return head + "Content-Type: text/plain\r\nContent-Length: 14\r\n\r\nUnauthorized\r\n";
}

// Sends a 200 body in the way c.Http asks for. NoAnswer and KeepOpen hold the connection until the
// client closes it, the first without a byte sent, the second after the answer.
void SimCamera::Impl::AnswerGet(int fd, const Config& c, std::string_view body) {
    switch (c.Http) {
        case HttpMode::NoAnswer:
            DrainUntilClosed(fd, -1);
            return;
        case HttpMode::Slow:
            // Without a descriptor Wait is a plain delay. A negative result means Stop, and the
            // connection then ends unanswered.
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

// Answers the GET requests. The finish path leaves first, because its queries may have to be
// dropped before credentials are looked at. Paths under neither prefix need no credentials and end
// in the 404.
void SimCamera::Impl::HandleGet(int fd, const Request& r, const std::string& peer) {
    if (r.path == kFinishPath) {
        HandleFinish(fd, r, peer);
        return;
    }
    // One copy serves the whole request, so a setting changed meanwhile cannot give it half old
    // and half new behaviour.
    Config c = Snapshot();
    const std::string lineText = Printable(r.line);
    const char* line = lineText.c_str();
    const bool admin = r.path.rfind("/cgi/admin/", 0) == 0;
    const bool maker = r.path.rfind("/cgi/maker/", 0) == 0;
    bool stale = false;
    if ((admin && !Admit(c, r, c.AdminUser, c.AdminPassword, stale)) ||
        (maker && !Admit(c, r, c.MakerUser, c.MakerPassword, stale))) {
        Log(c, "%s: %s -> 401", peer.c_str(), line);
        SendAll(fd, Unauthorized(c, stale));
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
        // An empty group or name matches everything. With A holding x=1 and y=2, and B holding
        // y=3, name=x gives "[A]" and "x=1" but no "[B]". Without a name, a group that has no
        // parameters still shows its heading.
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
        // The request is counted and confirmed; no setting is changed here.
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

// Answers one poll for the state of the install. A first locked section decides whether the query
// is dropped, a second takes the next script value and settles what follows from it. The lock is
// released between them because Admit and Unauthorized take mu themselves.
void SimCamera::Impl::HandleFinish(int fd, const Request& r, const std::string& peer) {
    Config c;
    bool refuse = false;
    bool unreachable = false;
    // No upload since the start: nothing is installing, and the script waits for one.
    bool idle = false;
    {
        std::lock_guard<std::mutex> lock(mu);
        c = config;
        ++stats.FinishQueries;
        idle = !uploadSeen;
        if (!idle) {
            // Counted before the comparison: from a count of 0, a RefuseFirstFinish of 2 drops the
            // first two queries and lets the third through. A query that later gets a 401 counts
            // here as well.
            refuse = ++finishScripted <= c.RefuseFirstFinish;
            // A negative limit switches this off. A limit of 0 drops the first query after an
            // upload.
            unreachable =
                c.StopAfterFinishQueries >= 0 && finishAnswered >= c.StopAfterFinishQueries;
        }
    }
    changed.notify_all();
    std::string line = Printable(r.line);
    if (refuse || unreachable) {
        if (unreachable) StopListening();
        Log(c, "%s: %s -> closed without answer", peer.c_str(), line.c_str());
        return;  // the caller closes the connection
    }
    bool stale = false;
    if (!Admit(c, r, c.MakerUser, c.MakerPassword, stale)) {
        Log(c, "%s: %s -> 401", peer.c_str(), line.c_str());
        SendAll(fd, Unauthorized(c, stale));
        CloseGently(fd);
        return;
    }
    // Comes before finishAnswered moves, so a query left unanswered uses up no script value.
    if (c.Http == HttpMode::NoAnswer) {
        Log(c, "%s: %s -> no answer", peer.c_str(), line.c_str());
        DrainUntilClosed(fd, -1);
        return;
    }
    std::string value;
    std::string failure;  // why the install failed, when the camera refused the package
    bool last = false;
    std::optional<Config> restart;  // the switches of a restart that this answer begins
    {
        std::lock_guard<std::mutex> lock(mu);
        const auto& script = config.FinishScript;
        if (!script.empty()) {
            // The last value repeats once the script is used up: with the script 1,1,0 the answers
            // are 1, 1, 0, 0 and so on. The empty check above keeps size() - 1 from wrapping
            // round.
            value =
                script[std::min<size_t>(static_cast<size_t>(finishAnswered), script.size() - 1)];
        }
        // Idle, the first value is answered and stays for the installation to come.
        if (!idle) {
            ++finishAnswered;
            // finishAnswered already includes this answer, so a limit of 3 makes the third answer
            // the last one.
            last = config.StopAfterFinishQueries >= 0 &&
                   finishAnswered >= config.StopAfterFinishQueries;
            if (install.refusal != InstallRefusal::None) {
                // A package the camera will not install fails at once, whatever the script.
                value = "3";
                failure = install.reason;
            }
            // Any script value but 1 and 3 counts as success. With the script 1,0 the second
            // answer is the one that completes the install.
            const bool success =
                !c.FinishWithoutKey && !script.empty() && value != "1" && value != "3";
            // Clearing upgradePending makes one accepted upload start one restart, though later
            // polls report success again. The config is copied here because BeginRestart is called
            // after the lock is released.
            if (success && upgradePending && config.Restart != RestartMode::Off) {
                upgradePending = false;
                restart = config;
            } else if (success && install.pending && config.Restart == RestartMode::Off) {
                // Without a restart the new version is there as soon as the install is done;
                // a package without a header leaves it as it was.
                install.pending = false;
                if (!install.version.empty()) TakeVersionLocked(install.version);
            }
        }
    }
    changed.notify_all();
    // Stop listening before the answer goes out, so the client's next query is surely refused.
    if (last) {
        StopListening();
    } else if (restart) {
        BeginRestart(*restart);
    }
    // The busy body has no finish key, and so gets no error line below either.
    std::string body = (c.FinishWithoutKey || c.FinishScript.empty()) ? "status=busy\r\n"
                                                                      : "finish=" + value + "\r\n";
    if (!failure.empty() && body.starts_with("finish="))
        body += "error=" + Printable(failure) + "\r\n";
    // Both bodies end in CR LF, so the cut of two characters leaves the log line without them.
    Log(c, "%s: %s -> 200 %s", peer.c_str(), line.c_str(),
        Printable(body.substr(0, body.size() - 2)).c_str());
    AnswerGet(fd, c, body);
}

// Judges a package by its first bytes and returns the verdict without storing it. A package
// without a header passes the product check but not the version rule below. HandleUpload calls
// this with mu held, so nothing in it may lock mu.
SimCamera::Impl::Install SimCamera::Impl::JudgePackage(const Config& c, std::string_view head) {
    Install out;
    out.pending = true;
    PackageHeader header;
    std::string error;
    switch (ParsePackageHeader(head, header, error)) {
        case HeaderKind::None:
            break;
        case HeaderKind::Malformed:
            out.refusal = InstallRefusal::Header;
            out.reason = error;
            break;
        case HeaderKind::Valid:
            out.version = header.Version;
            if (header.Product != Product(c)) {
                out.refusal = InstallRefusal::Product;
                out.reason = "the package is for " + header.Product + ", this camera is " +
                             Printable(Product(c));
            }
            break;
    }
    // A refusal for the header or product stands, and its reason is not overwritten. A configured
    // range that cannot be parsed refuses the package rather than letting it through.
    if (out.refusal == InstallRefusal::None && !c.RequiresVersion.empty()) {
        const std::string version = Version(c);
        camera::VersionRange range;
        if (!camera::ParseVersionRange(c.RequiresVersion, range, error)) {
            out.refusal = InstallRefusal::Version;
            out.reason = "the camera's required versions are not a range: " + error;
        } else if (!camera::InRange(version, range)) {
            out.refusal = InstallRefusal::Version;
            out.reason = "this camera runs " + Printable(version) + " and installs only from " +
                         camera::VersionRangeText(range);
        }
    }
    out.pending = out.refusal == InstallRefusal::None;
    return out;
}

// Reads the whole body through the checker, records the verdict, and only then looks at
// credentials and picks the answer. A refused upload therefore still shows in the stats what was
// sent. bodyStart and have mark the body bytes in buf that Serve read along with the head.
void SimCamera::Impl::HandleUpload(int fd, const Request& r, const std::string& peer,
                                   std::span<char> buf, size_t bodyStart, size_t have) {
    Config c = Snapshot();
    const std::string line = Printable(r.line);
    auto lengthText = HeaderValue(r.head, "Content-Length");
    auto length = lengthText ? ParseSize(*lengthText) : std::nullopt;
    std::string boundary;
    if (auto type = HeaderValue(r.head, "Content-Type")) {
        size_t at = type->find("boundary=");
        if (IStartsWith(*type, "multipart/form-data") && at != std::string_view::npos) {
            // 9 is the length of "boundary=". From boundary="abc"; x=1 the cut at the semicolon
            // leaves "abc" in its quotes, which the next step takes off.
            std::string_view b = type->substr(at + 9);
            b = b.substr(0, b.find(';'));
            if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
            boundary = std::string(b);
        }
    }
    size_t span = 0;
    // Clears the last upload's results before any body byte is counted. From here on uploadSeen
    // makes HandleFinish use up script values, even while the body is still coming. The span is
    // kept as an index because another upload may make the vector grow and move its elements.
    UpdateStats([&](Stats& s) {
        span = s.UploadSpans.size();
        s.UploadSpans.push_back({std::chrono::steady_clock::now(), {}});
        ++s.Uploads;
        uploadSeen = true;
        install.refusal = InstallRefusal::None;
        install.reason.clear();
        s.UploadValid = false;
        s.UploadError.clear();
        s.UploadSize = 0;
        s.UploadSha256.clear();
        s.UploadPartHead.clear();
    });
    // Counted once its first body byte is in: a client that sends a package twice shows, even
    // when the second one is cut short.
    bool begun = false;
    auto bodyCame = [&](size_t n) {
        if (n == 0) return;
        UpdateStats([&](Stats& s) {
            s.BodyBytes += n;
            if (!begun) ++s.UploadsBegun;
        });
        begun = true;
    };
    // The camera's counts at the end of this upload, for its log line: what a test of a
    // tarnwick-cam child can read.
    int uploadsBegun = 0;
    int uploadsComplete = 0;
    // Stores the result and closes this upload's time span. Each judged upload raises
    // UploadsChecked, but UploadsComplete needs both a body without error and whole. Call it
    // before the log line, which prints the two counts it copies out.
    auto judged = [&](const std::string& error, uint64_t size, std::string sha,
                      std::string partHead, bool whole) {
        UpdateStats([&](Stats& s) {
            s.UploadValid = error.empty();
            s.UploadError = error;
            s.UploadSize = size;
            s.UploadSha256 = std::move(sha);
            s.UploadPartHead = std::move(partHead);
            s.UploadSpans[span].End = std::chrono::steady_clock::now();
            ++s.UploadsChecked;
            if (whole && error.empty()) ++s.UploadsComplete;
            uploadsBegun = s.UploadsBegun;
            uploadsComplete = s.UploadsComplete;
        });
    };
    if (!length || boundary.empty()) {
        // Without a usable length the body cannot be delimited: answer and close.
        const bool missing = !lengthText.has_value();
        const char* why = missing   ? "request has no Content-Length"
                          : !length ? "request has an invalid Content-Length"
                                    : "request is not multipart/form-data with a boundary";
        bodyCame(have - bodyStart);
        judged(why, 0, "", "", false);
        Log(c, "%s: uploads=%d complete=%d: %s -> %s (%s)", peer.c_str(), uploadsBegun,
            uploadsComplete, line.c_str(), missing ? "411" : "400", why);
        SendAll(fd, missing ? kLengthRequired : kBadRequest);
        CloseGently(fd);
        return;
    }
    // Such a client holds its body back until it reads this interim answer. It goes out once
    // length and boundary have proved usable, so a request refused above is not invited to send.
    if (auto expect = HeaderValue(r.head, "Expect"); expect && IEquals(*expect, "100-continue")) {
        SendAll(fd, kContinue);
    }

    const uint64_t bodyLength = length.value_or(0);
    MultipartChecker checker(boundary, bodyLength, c.UploadHash);
    uint64_t remaining = bodyLength;
    // A paced camera reads at most its rate; bytes that came with the head count as well.
    std::optional<TokenBucket> pace;
    if (c.UploadRate > 0) pace.emplace(c.UploadRate, TokenBucket::Clock::now());
    // Bytes beyond Content-Length are left out: with 700 at hand and a length of 500, 500 are fed.
    const size_t first = static_cast<size_t>(std::min<uint64_t>(have - bodyStart, remaining));
    if (pace) pace->Spend(first);
    bodyCame(first);
    checker.Feed(buf.data() + bodyStart, first);
    remaining -= first;
    const auto body = std::make_unique_for_overwrite<char[]>(kBodyBuffer);
    // Replaced after the first piece has been fed, since until then buf still holds the body bytes
    // read with the head.
    buf = std::span<char>(body.get(), kBodyBuffer);
    // Until judged: the checker is done at the latest when Content-Length bytes have come.
    while (!checker.Done()) {
        // Capped at remaining, so no read goes past the end of the body.
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining));
        if (pace) {
            TokenBucket::Clock::duration wait{};
            const uint64_t allowed = pace->Allow(want, TokenBucket::Clock::now(), wait);
            if (allowed == 0) {
                // Rounded up, because a wait of 0.4 ms cut to 0 would make the loop spin until a
                // token is there.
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
            // The client closed or the read failed. With bytes still remaining, whole is false
            // below and the upload is not counted as complete.
            checker.EndEarly();
            break;
        }
        // Charged with what recv brought, not with what was allowed: if 4096 were allowed and 1000
        // came, the other 3096 stay available.
        if (pace) pace->Spend(static_cast<uint64_t>(n));
        bodyCame(static_cast<size_t>(n));
        checker.Feed(buf.data(), static_cast<size_t>(n));
        remaining -= static_cast<uint64_t>(n);
    }
    const std::string error = checker.Error();
    judged(error, checker.Size(), checker.Sha256(), checker.PartHead(), remaining == 0);

    bool stale = false;
    const bool authorized = Admit(c, r, c.MakerUser, c.MakerPassword, stale);
    std::string answer;
    std::string refusal;  // why the accepted package will not install
    const char* outcome = "200";
    // The order decides which answer wins: credentials before a faulty body, and both before the
    // configured mode. A faulty body is thus answered with 400 even in the NoAnswer mode.
    if (!authorized || c.Upload == UploadMode::Unauthorized) {
        answer = Unauthorized(c, stale);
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
        {
            std::lock_guard<std::mutex> lock(mu);
            // Verdict, upgradePending and stats change under one lock, so a finish query sees all
            // of them or none. The client still gets 200 for a package that will not install;
            // HandleFinish reports the failure as value 3.
            install = JudgePackage(config, checker.PackageHead());
            upgradePending = install.refusal == InstallRefusal::None;
            stats.PackageHashes.push_back(stats.UploadSha256);
            stats.Refusal = install.refusal;
            stats.RefusalReason = install.reason;
            refusal = install.reason;
        }
        changed.notify_all();
    }
    Log(c, "%s: uploads=%d complete=%d: %s -> %s, package %llu bytes%s%s", peer.c_str(),
        uploadsBegun, uploadsComplete, line.c_str(), outcome,
        static_cast<unsigned long long>(checker.Size()), error.empty() ? "" : ", ", error.c_str());
    if (!refusal.empty()) Log(c, "%s: the install will fail: %s", peer.c_str(), refusal.c_str());
    // The answer is empty in the NoAnswer mode; nothing is sent then and the connection goes on to
    // the drain.
    if (!answer.empty() && !SendAll(fd, answer)) return;
    // Closes the sending side alone: the client sees the end of the answer, while its remaining
    // bytes can still be read below.
    if (!error.empty() || c.UploadCloseAfterAnswer) shutdown(fd, SHUT_WR);
    // Stay until the client closes: it keeps this connection through its polling, and a
    // rejected body may still be on its way, to be read before the client reads the answer.
    DrainUntilClosed(fd, -1);
}

}  // namespace simcam
