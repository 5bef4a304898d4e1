#pragma once
// A simulated network camera: the discovery responder and the CGI web server with the firmware
// upgrade lifecycle, with switches for misbehaviour. Used in-process by tests and by the
// tarnwick-cam program. POSIX sockets only; listens on the configured local address.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace simcam {

enum class DiscoveryMode {
    Normal,       // one 541-byte reply per request, echoing its sequence
    Twice,        // two identical replies per request
    OldSequence,  // reply carries the request's sequence minus one
    BadStatus,    // reply's status bytes are 01 00
    WrongLength,  // reply is 540 bytes
    Silent,       // no reply
};

enum class HttpMode {
    Normal,         // answer, then close the connection
    KeepOpen,       // answer, then keep the connection open
    NoAnswer,       // accept, read the request, never answer (connection kept open)
    Slow,           // wait SlowDelayMs before answering
    ZeroLength,     // "Content-Length: 0" and no body
    LengthCase,     // "content-length: " instead of "Content-Length: "
    RequestFailed,  // "Request failed" in the body
    ShortBody,      // send only half the body, then close
};

enum class UploadMode {
    Normal,         // check the multipart body, answer 200
    Unauthorized,   // answer 401 whatever the credentials
    RequestFailed,  // answer 200 with "Request failed" in the body
    NoAnswer,       // read the upload, never answer
};

// What the camera does after an accepted upload whose finish polling answered success (a finish
// value other than 1 and 3): the web side refuses connections for RestartMs, then comes back.
// Which credentials the CGI programs take.
enum class AuthScheme {
    Basic,   // Basic only (401 offers Basic)
    Digest,  // Digest only, MD5 or SHA-256 with qop=auth and rising nonce counts; Basic refused
    Both,    // either
};

enum class RestartMode {
    Off,         // no restart: keeps serving with the same version
    NewVersion,  // comes back with NewVersion as ProdBuild
    OldVersion,  // comes back with the version it had
    NeverBack,   // the web side stays down
};

struct Config {
    std::string BindAddress = "127.0.0.1";  // for the UDP and the TCP side
    // Discovery side.
    bool DiscoveryEnabled = true;
    uint16_t DiscoveryPort = 62720;           // 0: any free port
    std::string CameraAddress = "127.0.0.1";  // put into each reply
    int ReplyWebPort = -1;                    // -1: the HTTP port actually bound
    DiscoveryMode Discovery = DiscoveryMode::Normal;
    // Web side.
    bool HttpEnabled = true;
    uint16_t HttpPort = 8080;  // 0: any free port
    HttpMode Http = HttpMode::Normal;
    int SlowDelayMs = 2000;
    // The first N web connections (any request, counted from Start) are reset as soon as they
    // are accepted, before a byte is read: the client's connection fails. Then it serves.
    int RefuseFirst = 0;
    AuthScheme Auth = AuthScheme::Basic;
    // >0: a Digest nonce serves that many requests, then is refused as stale (a fresh one comes
    // with the refusal).
    int DigestNonceUses = 0;
    // HTTPS: the web port speaks TLS with this certificate (chain) and key, PEM files.
    std::string TlsCert;
    std::string TlsKey;
    std::string AdminUser = "admin";  // Basic credentials for /cgi/admin/
    std::string AdminPassword;
    std::string MakerUser;  // Basic credentials for /cgi/maker/
    std::string MakerPassword;
    // The parameter table, by group: {group, {{name, value}, ...}}.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> Groups = {
        {"General", {{"Brand", "SimCam"}, {"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}}}};
    // Upgrade.
    UploadMode Upload = UploadMode::Normal;
    // The last value repeats. The script begins with the camera's first upload: before it a
    // finish query (a client checking its account) answers the first value, takes none, and
    // counts for neither switch below.
    std::vector<std::string> FinishScript = {"1", "1", "1", "0"};
    int RefuseFirstFinish = 0;        // the first N finish queries are closed without answer
    int StopAfterFinishQueries = -1;  // >= 0: stop listening after that many finish queries
    bool FinishWithoutKey = false;    // finish answers carry no "finish" parameter
    // Closes the upload connection right after its answer instead of keeping it open until the
    // client closes it; spares a client that reads the answer until the peer closes its wait.
    bool UploadCloseAfterAnswer = false;
    // SHA-256 of each package (Stats.UploadSha256). Hashing costs about 0.8 s of CPU per GiB;
    // a pure throughput benchmark may turn it off.
    bool UploadHash = true;
    // Bytes per second an upload body is read at, per connection (a camera's 100 Mbit port on
    // loopback); 0: unlimited.
    uint64_t UploadRate = 0;
    // SO_RCVBUF of the web connections; 0: the kernel's default, which may grow to megabytes on
    // loopback and so acknowledge a whole package long before a paced camera reads it.
    int ReceiveBuffer = 0;
    // Restart after a successful upgrade; off keeps serving as before.
    RestartMode Restart = RestartMode::Off;
    int RestartMs = 3000;    // how long the web side refuses connections; 0 allowed
    std::string NewVersion;  // ProdBuild after a NewVersion restart; empty: NextVersion(old)
    // The versions (ProdBuild) this camera installs from, as a range text (">= 1.0.6, < 2.0");
    // empty: any. From any other version a package is refused (InstallRefusal::Version).
    std::string RequiresVersion;
    // >= 0: that many ms after an install took its new version, the camera returns to the
    // version it had before, as one whose new firmware failed its own health check; -1: never.
    // The web side's listener keeps the time: a camera without one never returns.
    int RevertAfterMs = -1;
    // One line per request on stderr (never with credentials).
    bool LogRequests = false;
    std::string LogName = "tarnwick-cam";  // prefix of log and error lines
};

// When an upload request arrived (its head complete) and when its body had been read and judged.
struct UploadSpan {
    std::chrono::steady_clock::time_point Start;
    std::chrono::steady_clock::time_point End;  // default-constructed while the body comes
};

// Why the camera refused to install an accepted package; its finish answers then report the
// failure (finish=3, with an error line saying why).
enum class InstallRefusal {
    None,
    Header,   // the package begins like a header but is not one
    Product,  // the package's header names another product
    Version,  // the camera's version is outside Config.RequiresVersion
};

// What the camera has seen, for tests.
struct Stats {
    int DiscoveryRequests = 0;
    int ResetRequests = 0;
    int FinishQueries = 0;
    int Connections = 0;                  // web connections accepted, refused ones included
    int ConnectionsRefused = 0;           // of those, reset at once (Config.RefuseFirst)
    int Uploads = 0;                      // upgrade requests received
    int UploadsBegun = 0;                 // of those, whose body began to come
    int UploadsComplete = 0;              // of those, whose whole body came and checked out
    uint64_t BodyBytes = 0;               // upload body bytes received so far, all uploads
    bool UploadValid = false;             // the last upload's multipart framing checked out
    std::string UploadError;              // why it did not, else empty
    uint64_t UploadSize = 0;              // package bytes received in the last upload
    std::string UploadSha256;             // lower-case hex of those bytes (once all have come)
    std::string UploadPartHead;           // the last upload's part head, raw, CR LF CR LF included
    int UploadsChecked = 0;               // uploads whose body has been read and judged
    std::vector<std::string> Heads;       // every request head received, raw, CR LF CR LF included
    std::vector<UploadSpan> UploadSpans;  // one per upgrade request, in order of arrival
    int DigestAccepted = 0;               // requests admitted by their Digest credentials
    int StaleNonces = 0;                  // refusals for a used-up nonce
    int Restarts = 0;                     // restarts begun
    bool WebDown = false;                 // the web side refuses connections (restarting)
    // SHA-256 of every package accepted for an install, in order (empty texts without hashing).
    std::vector<std::string> PackageHashes;
    // The version each finished install took, in order; an install that kept the version (a
    // header-less package without a restart, or a restart that comes back old) adds none.
    std::vector<std::string> Installed;
    int Reverts = 0;  // returns to the old version (Config.RevertAfterMs)
    InstallRefusal Refusal = InstallRefusal::None;  // of the last accepted package
    std::string RefusalReason;                      // why, for people; empty without one

    // The server name of every TLS handshake, in order; "" for a handshake that named none.
    std::vector<std::string> ServerNames;
};

// The version a camera reports after a NewVersion restart without a configured one: the last
// number in `old` plus one ("1.0.6" -> "1.0.7", "2.9" -> "2.10"); ".1" appended if it has none.
std::string NextVersion(const std::string& old);

class SimCamera {
  public:
    explicit SimCamera(Config config);
    ~SimCamera();
    SimCamera(const SimCamera&) = delete;
    SimCamera& operator=(const SimCamera&) = delete;

    // Binds and starts serving on background threads; false with a message on stderr on failure.
    bool Start();
    void Stop();
    uint16_t HttpPort() const;
    uint16_t DiscoveryPort() const;
    // Changes switches while running.
    void Configure(const std::function<void(Config&)>& change);
    Stats GetStats() const;
    // The current value of a parameter ("" if it has none), e.g. General.ProdBuild.
    std::string Parameter(const std::string& group, const std::string& name) const;
    // Blocks (real time) until pred(stats) holds or ms pass; returns whether it held.
    bool WaitFor(const std::function<bool(const Stats&)>& pred, int ms) const;
    // This camera's replies to one discovery datagram (none for a datagram that is not a request
    // or while discovery is off); counts and logs the request. `source` is for the log. The
    // camera's own responder calls it, and a fleet's shared one.
    std::vector<std::string> AnswerDiscovery(std::string_view datagram, const std::string& source);

  private:
    friend class Fleet;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Several cameras in one process, each with its own state, switches and web side. Cameras that
// share a bind address cannot share a UDP port: one responder per address answers each request
// with one reply per camera there (in camera order, each by that camera's switches), on the
// DiscoveryPort of the first camera at that address.
class Fleet {
  public:
    explicit Fleet(std::vector<Config> cameras);
    ~Fleet();
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    // Starts every camera and responder; false with a message on stderr if any fails (then none
    // runs).
    bool Start();
    void Stop();
    size_t Size() const { return cameras_.size(); }
    // Its DiscoveryPort() is that of its address's responder (0 without one).
    SimCamera& Camera(size_t index) { return *cameras_.at(index); }

  private:
    struct Responder;
    std::vector<std::unique_ptr<SimCamera>> cameras_;
    std::vector<std::unique_ptr<Responder>> responders_;
};

}  // namespace simcam
