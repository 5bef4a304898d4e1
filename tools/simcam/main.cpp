// tarnwick-cam: the simulated camera as a program, for `make run` and for tests that need a
// separate process. Passwords come only from the environment, never from the command line.
#include <arpa/inet.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "camera/Version.h"
#include "platform/Rate.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/SimCamera.h"

namespace {

// Printed to stdout by --help and to stderr after a problem by Usage. The defaults are written out
// by hand, so a changed default has to be changed here as well. Some come from main rather than
// from the plain Config, such as the restart mode.
constexpr const char* kUsage =
    "Usage: tarnwick-cam [options]\n"
    "A simulated network camera, or a fleet of them: discovery responder and CGI web server.\n"
    "\n"
    "  --bind ADDR              local IPv4 address of both sides (default 127.0.0.1)\n"
    "  --http-port N            web port, 0 for any free one (default 8080)\n"
    "  --discovery-port N       discovery UDP port, 0 for any free one (default 62720)\n"
    "  --no-http                no web side\n"
    "  --no-discovery           no discovery responder\n"
    "  --camera-address ADDR    address put into discovery replies (default 127.0.0.1)\n"
    "  --reply-web-port N       web port put into replies (default -1: the bound web port)\n"
    "  --discovery-mode MODE    normal|twice|old-sequence|bad-status|wrong-length|silent\n"
    "  --http-mode MODE         normal|keep-open|no-answer|slow|zero-length|length-case|\n"
    "                           request-failed|short-body (answers to GET requests)\n"
    "  --slow-delay-ms N        delay of --http-mode slow (default 2000)\n"
    "  --refuse-first N         reset the first N web connections (any request) as soon as\n"
    "                           they are accepted, then serve\n"
    "  --upload-mode MODE       normal|unauthorized|request-failed|no-answer\n"
    "  --upload-close           close the upload connection right after its answer\n"
    "  --no-upload-hash         do not SHA-256 uploaded packages (throughput benchmarks)\n"
    "  --rate RATE              read uploads at most this fast per connection, e.g. 12MB/s,\n"
    "                           100Mbit/s, 512KiB/s (B, kB, MB, GB, KiB, MiB, GiB, kbit, Mbit,\n"
    "                           Gbit; /s optional); 0 for unlimited (default 0)\n"
    "  --finish-script LIST     comma-separated finish values, the last repeats (default 1,1,1,0)\n"
    "  --refuse-first-finish N  close the first N finish queries without an answer\n"
    "  --stop-after-finish N    stop listening after N answered finish queries (-1: never)\n"
    "  --finish-without-key     finish answers carry no finish parameter\n"
    "  --restart MODE           after an accepted upload whose finish polling answered success\n"
    "                           (a value other than 1 and 3) the web side refuses connections,\n"
    "                           then: new (comes back with --new-version, default), old (with\n"
    "                           the version it had), never (stays down); off: no restart\n"
    "  --restart-ms N           how long a restart refuses connections (default 3000)\n"
    "  --new-version TEXT       ProdBuild after a restart (default: the old one's last number\n"
    "                           plus one, 1.0.6 -> 1.0.7); a package with a header brings its\n"
    "                           own (see PACKAGES below)\n"
    "  --requires-version RANGE  install only from a version (ProdBuild) in RANGE, e.g.\n"
    "                           \">= 1.5.0\" or \">= 1.0, < 2.0\": a package is refused from any\n"
    "                           other, as one of another product is (see PACKAGES below)\n"
    "  --revert-after SECONDS   SECONDS (decimals allowed) after an install took its new\n"
    "                           version, return to the old one, as a camera whose new firmware\n"
    "                           failed its own health check\n"
    "  --param GROUP.NAME=VALUE set or add a parameter (repeatable)\n"
    "  --tls CERT KEY           serve HTTPS on the web port with this certificate (chain) and\n"
    "                           key, PEM files\n"
    "  --auth MODE              basic|digest|both: credentials the CGI programs take (default\n"
    "                           basic); digest offers SHA-256 and MD5 with qop=auth\n"
    "  --digest-nonce-uses N    a Digest nonce serves N requests, then is stale (0: no end)\n"
    "  --admin-user U           account for /cgi/admin/ (default admin; empty: no credentials)\n"
    "  --maker-user U           account for /cgi/maker/ (empty: no credentials)\n"
    "  --quiet                  no request log on stderr\n"
    "  --help                   this text\n"
    "  --version                the program's version\n"
    "\n"
    "A fleet:\n"
    "  --count N                N cameras in this process (default 1). On one address they\n"
    "                           take consecutive web ports from --http-port (0: any free ones)\n"
    "                           and share one discovery port, where each request gets one reply\n"
    "                           per camera\n"
    "  --bind-range ADDR        instead, camera K binds both sides to ADDR + K - 1 (127.0.0.2,\n"
    "                           127.0.0.3, ...) with the same ports; its replies carry that\n"
    "                           address unless --camera-address is given\n"
    "  --models TEXT            products and versions, camera by camera:\n"
    "                           PRODUCT@VERSION[*COUNT],... (SC-100@1.0.6*3,SC-200@2.1.0*2,\n"
    "                           SC-300@1.0.0); the counts (default 1) add up to --count, which\n"
    "                           may then be left out\n"
    "  --camera K:SWITCH[=VALUE]  apply any option above except --bind, --discovery-port,\n"
    "                           --count, --bind-range and --models to camera K (1-based)\n"
    "                           only, after the options for all; e.g.\n"
    "                           --camera 2:http-mode=no-answer,\n"
    "                           --camera 3:param=General.ProdBuild=2.0.0 (repeatable)\n"
    "\n"
    "PACKAGES: a package that begins with the line\n"
    "  TWPKG product=PRODUCT version=VERSION<LF>\n"
    "installs VERSION, and only on a camera whose ProdNbr is PRODUCT: on any other, and for a\n"
    "package that begins with \"TWPKG \" but not with such a line, the upload is taken and the\n"
    "finish answers report the failure, finish=3 with an error=<why> line. Any other package\n"
    "installs as --restart says.\n"
    "\n"
    "Passwords come from the environment only:\n"
    "  admin: TARNWICK_CAM_ADMIN_PASSWORD, else TARNWICK_DEFAULT_PASSWORD\n"
    "  maker: TARNWICK_CAM_MAKER_USER and TARNWICK_CAM_MAKER_PASSWORD,\n"
    "         else TARNWICK_MAKER_USER and TARNWICK_MAKER_PASSWORD\n"
    "Without them the admin account (admin, or --admin-user) has an empty password, and\n"
    "the maker programs (upload, finish) ask for no credentials unless --maker-user names\n"
    "an account, which then has an empty password.\n"
    "\n"
    "On start one line per camera goes to stdout, in camera order:\n"
    "  tarnwick-cam listening http=<port> discovery=<port>\n"
    "(0 for a side that is off); a fleet (--count above 1 or --bind-range) adds\n"
    "\" address=<bind address>\". The log line of each upload carries the camera's counts so\n"
    "far: \"uploads=<N> complete=<M>\", N uploads whose body began to come, M of them whole\n"
    "and intact. SIGINT or SIGTERM ends the program.\n";

const char* Env(const char* name) {
    return std::getenv(name);
}

bool ParseInt(const std::string& text, long low, long high, long& out) {
    // strtol on an empty text converts nothing and leaves end on the terminator, which would pass
    // for a valid 0.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    // errno catches values beyond long, and *end catches trailing text such as "80x". out is
    // written only on success, so callers keep their old value on a refusal. Leading blanks and a
    // plus sign pass, as strtol skips them.
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

// Seconds, with up to three decimals, 0 to one day, as milliseconds.
bool ParseSeconds(const std::string& text, int& ms) {
    // Splits at the first dot and reads both halves as integers, which avoids floating-point
    // rounding. "1.5" gives whole "1" and fraction "5". Without a dot, substr takes the whole text
    // and the fraction counts as zero.
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    long seconds = 0;
    long thousandths = 0;
    // The digit checks are needed besides ParseInt, which would let "+5" or " 5" through. A dot
    // needs digits on both sides, so "5." and ".5" are both refused.
    if (!ParseInt(whole, 0, 86400, seconds) ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        (dot != std::string::npos &&
         (fraction.empty() || fraction.size() > 3 ||
          fraction.find_first_not_of("0123456789") != std::string::npos))) {
        return false;
    }
    // Padding on the right turns the decimals into thousandths: "5" becomes "500" and "05" becomes
    // "050", so "1.5" ends as 1500 ms and "1.05" as 1050 ms.
    fraction.resize(3, '0');
    if (!ParseInt(fraction, 0, 999, thousandths)) return false;
    // The range check on whole seconds admits 86400, so the fraction must be kept from going past
    // the day. The largest result, 86400000, fits an int.
    if (seconds == 86400 && thousandths > 0) return false;
    ms = static_cast<int>(seconds * 1000 + thousandths);
    return true;
}

// Looks text up in a table of mode names, matching case and spelling exactly. out is written only
// on a match, which lets ApplyCameraOption call this inside a condition with the configuration
// field itself as the target.
template <typename E>
bool ParseMode(const std::string& text, const std::vector<std::pair<const char*, E>>& names,
               E& out) {
    for (const auto& [name, value] : names) {
        if (text == name) {
            out = value;
            return true;
        }
    }
    return false;
}

// Parses GROUP.NAME=VALUE and replaces the value of an existing parameter, adds the parameter to
// an existing group, or adds a new group, in that order of preference. Whether it succeeds depends
// on the assignment alone, not on what config holds; the check of --camera switches in main relies
// on that.
bool SetParam(simcam::Config& config, const std::string& assignment) {
    size_t dot = assignment.find('.');
    size_t eq = assignment.find('=');
    // Group and name must not be empty, and the first dot must come before the first equals sign.
    // "A.=1" has dot 1 and eq 2 and is refused; so is "A=1.2", whose only dot is in the value. An
    // empty value is allowed.
    if (dot == std::string::npos || eq == std::string::npos || dot == 0 || eq <= dot + 1) {
        return false;
    }
    std::string group = assignment.substr(0, dot);
    // In "General.ProdBuild=2.0.0" dot is 7 and eq is 17, so the name is the 9 characters from 8
    // on. Further dots and equals signs stay in the value.
    std::string name = assignment.substr(dot + 1, eq - dot - 1);
    std::string value = assignment.substr(eq + 1);
    for (auto& [g, params] : config.Groups) {
        if (g != group) continue;
        for (auto& [n, v] : params) {
            if (n == name) {
                v = value;
                return true;
            }
        }
        // The group exists without this parameter, so the search stops here rather than adding a
        // second group of the same name.
        params.emplace_back(name, value);
        return true;
    }
    config.Groups.push_back({group, {{name, value}}});
    return true;
}

// Keeps empty items: "1,,0" gives three and "1," gives two, the last one empty. Only an entirely
// empty text gives an empty list.
std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // For the last item comma is npos, so the length is far larger than what remains and
        // substr stops at the end of the text.
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// Returns the exit status for a bad command line, so that main can end with "return Usage(...)". A
// failed start exits with 1 instead, which lets a calling script tell the two apart.
int Usage(const std::string& problem) {
    std::fprintf(stderr, "tarnwick-cam: %s\n%s", problem.c_str(), kUsage);
    return 2;
}

// Options without a value.
bool IsFlag(const std::string& name) {
    // These names must match the branches of ApplyCameraOption that ignore value. A flag left out
    // of this list would swallow the next argument as its value.
    for (const char* flag : {"no-http", "no-discovery", "upload-close", "no-upload-hash",
                             "finish-without-key", "quiet"}) {
        if (name == flag) return true;
    }
    return false;
}

// Applies one camera option (its name without "--"); false for an unknown name or a bad value.
bool ApplyCameraOption(simcam::Config& config, const std::string& name, const std::string& value) {
    // Many branches test the name and parse the value in one condition. A bad value makes that
    // condition false, no later branch matches the name, and the final else returns false. A
    // refused option leaves config as it was, since fields are written only after their value was
    // accepted.
    long n = 0;
    if (name == "no-http") {
        config.HttpEnabled = false;
    } else if (name == "no-discovery") {
        config.DiscoveryEnabled = false;
    } else if (name == "upload-close") {
        config.UploadCloseAfterAnswer = true;
    } else if (name == "no-upload-hash") {
        config.UploadHash = false;
    } else if (name == "finish-without-key") {
        config.FinishWithoutKey = true;
    } else if (name == "auth") {
        if (value == "basic") {
            config.Auth = simcam::AuthScheme::Basic;
        } else if (value == "digest") {
            config.Auth = simcam::AuthScheme::Digest;
        } else if (value == "both") {
            config.Auth = simcam::AuthScheme::Both;
        } else {
            return false;
        }
    } else if (name == "digest-nonce-uses") {
        if (!ParseInt(value, 0, 1000000, n)) return false;
        config.DigestNonceUses = static_cast<int>(n);
    } else if (name == "quiet") {
        config.LogRequests = false;
    } else if (name == "http-port" && ParseInt(value, 0, 65535, n)) {
        config.HttpPort = static_cast<uint16_t>(n);
    } else if (name == "camera-address") {
        config.CameraAddress = value;
    } else if (name == "reply-web-port" && ParseInt(value, -1, 65535, n)) {
        config.ReplyWebPort = static_cast<int>(n);
    } else if (name == "discovery-mode" &&
               ParseMode<simcam::DiscoveryMode>(
                   value,
                   {{"normal", simcam::DiscoveryMode::Normal},
                    {"twice", simcam::DiscoveryMode::Twice},
                    {"old-sequence", simcam::DiscoveryMode::OldSequence},
                    {"bad-status", simcam::DiscoveryMode::BadStatus},
                    {"wrong-length", simcam::DiscoveryMode::WrongLength},
                    {"silent", simcam::DiscoveryMode::Silent}},
                   config.Discovery)) {
    } else if (name == "http-mode" &&
               ParseMode<simcam::HttpMode>(value,
                                           {{"normal", simcam::HttpMode::Normal},
                                            {"keep-open", simcam::HttpMode::KeepOpen},
                                            {"no-answer", simcam::HttpMode::NoAnswer},
                                            {"slow", simcam::HttpMode::Slow},
                                            {"zero-length", simcam::HttpMode::ZeroLength},
                                            {"length-case", simcam::HttpMode::LengthCase},
                                            {"request-failed", simcam::HttpMode::RequestFailed},
                                            {"short-body", simcam::HttpMode::ShortBody}},
                                           config.Http)) {
    } else if (name == "slow-delay-ms" && ParseInt(value, 0, 3600000, n)) {
        config.SlowDelayMs = static_cast<int>(n);
    } else if (name == "refuse-first" && ParseInt(value, 0, 1000000, n)) {
        config.RefuseFirst = static_cast<int>(n);
    } else if (name == "upload-mode" &&
               ParseMode<simcam::UploadMode>(value,
                                             {{"normal", simcam::UploadMode::Normal},
                                              {"unauthorized", simcam::UploadMode::Unauthorized},
                                              {"request-failed", simcam::UploadMode::RequestFailed},
                                              {"no-answer", simcam::UploadMode::NoAnswer}},
                                             config.Upload)) {
    } else if (name == "rate") {
        auto rate = platform::ParseRate(value);
        if (!rate) return false;
        config.UploadRate = *rate;
    } else if (name == "finish-script") {
        config.FinishScript = SplitCommas(value);
    } else if (name == "refuse-first-finish" && ParseInt(value, 0, 1000000, n)) {
        config.RefuseFirstFinish = static_cast<int>(n);
    } else if (name == "stop-after-finish" && ParseInt(value, -1, 1000000, n)) {
        config.StopAfterFinishQueries = static_cast<int>(n);
    } else if (name == "restart" &&
               ParseMode<simcam::RestartMode>(value,
                                              {{"new", simcam::RestartMode::NewVersion},
                                               {"old", simcam::RestartMode::OldVersion},
                                               {"never", simcam::RestartMode::NeverBack},
                                               {"off", simcam::RestartMode::Off}},
                                              config.Restart)) {
    } else if (name == "restart-ms" && ParseInt(value, 0, 3600000, n)) {
        config.RestartMs = static_cast<int>(n);
    } else if (name == "new-version") {
        config.NewVersion = value;
    } else if (name == "requires-version") {
        camera::VersionRange range;
        std::string error;
        // Parsed only to refuse a bad range early; the configuration keeps the text, not the
        // parsed range.
        if (!camera::ParseVersionRange(value, range, error)) return false;
        config.RequiresVersion = value;
    } else if (name == "revert-after") {
        int ms = 0;
        if (!ParseSeconds(value, ms)) return false;
        config.RevertAfterMs = ms;
    } else if (name == "param" && SetParam(config, value)) {
    } else if (name == "admin-user") {
        config.AdminUser = value;
    } else if (name == "maker-user") {
        config.MakerUser = value;
    } else {
        return false;
    }
    return true;
}

// Why a --requires-version value is not a range, else "".
std::string RangeProblem(const std::string& name, const std::string& value) {
    // ApplyCameraOption reports no more than false, so the range is parsed a second time to get
    // the parser's message. The result starts with a space and has parentheses, ready to be
    // appended to the caller's text.
    camera::VersionRange range;
    std::string error;
    if (name != "requires-version" || camera::ParseVersionRange(value, range, error)) return "";
    return " (" + error + ")";
}

// One --camera K:SWITCH[=VALUE].
struct CameraOption {
    long camera = 0;  // 1-based
    std::string name;
    std::string value;
};

}  // namespace

// Works in stages whose order matters: defaults and environment, then the command line, then one
// configuration per camera, then models, then per-camera switches, each able to override what came
// before. Only after that are the signals blocked and the fleet started. Problems on the command
// line are thus reported before any camera is started.
int main(int argc, char** argv) {
    simcam::Config config;
    config.LogRequests = true;
    config.Restart = simcam::RestartMode::NewVersion;
    // A variable that is set but empty still counts as set, so an empty
    // TARNWICK_CAM_ADMIN_PASSWORD gives an empty password and the fallback is not consulted.
    if (const char* p = Env("TARNWICK_CAM_ADMIN_PASSWORD")) {
        config.AdminPassword = p;
    } else if (const char* d = Env("TARNWICK_DEFAULT_PASSWORD")) {
        config.AdminPassword = d;
    }
    // User and password are taken from the same pair of variables. If just one of the first pair
    // is set, the other becomes empty rather than coming from the fallback pair, so a user is not
    // joined with another account's password.
    if (Env("TARNWICK_CAM_MAKER_USER") != nullptr ||
        Env("TARNWICK_CAM_MAKER_PASSWORD") != nullptr) {
        const char* u = Env("TARNWICK_CAM_MAKER_USER");
        const char* p = Env("TARNWICK_CAM_MAKER_PASSWORD");
        config.MakerUser = u != nullptr ? u : "";
        config.MakerPassword = p != nullptr ? p : "";
    } else {
        const char* u = Env("TARNWICK_MAKER_USER");
        const char* p = Env("TARNWICK_MAKER_PASSWORD");
        config.MakerUser = u != nullptr ? u : "";
        config.MakerPassword = p != nullptr ? p : "";
    }

    long count = 1;
    bool countGiven = false;
    std::vector<simcam::ModelRun> models;
    bool modelsGiven = false;
    std::string bindRange;
    bool cameraAddressGiven = false;
    // Kept aside until the number of cameras is known, because --count and --models may come later
    // on the command line.
    std::vector<CameraOption> perCamera;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::string value;
        bool hasValue = false;
        // Splits --name=value at the first equals sign, so "--param=General.ProdBuild=2.0.0"
        // leaves "General.ProdBuild=2.0.0" as the value. Arguments that do not start with "--" are
        // not split.
        if (size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            hasValue = true;
        }
        // Fetches the value from the next argument unless it came with an equals sign. It advances
        // i, so it may run only once per option, and it takes the next argument even if that looks
        // like a switch.
        auto need = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (option == "--version") {
            std::printf("tarnwick-cam %s\n", TW_VERSION);
            return 0;
        }
        const std::string name = option.rfind("--", 0) == 0 ? option.substr(2) : "";
        // Flags are handled before need() is called, so that they leave the next argument alone.
        // The result can be ignored, as each name in IsFlag is one ApplyCameraOption accepts.
        if (IsFlag(name)) {
            ApplyCameraOption(config, name, value);
        } else if (name == "tls") {
            // Two values: the certificate and the key.
            if (hasValue || i + 2 >= args.size()) return Usage("--tls wants CERT KEY");
            config.TlsCert = args[++i];
            config.TlsKey = args[++i];
        } else if (name.empty() || !need()) {
            return Usage("missing value or unknown option: " + option);
        } else if (name == "bind") {
            config.BindAddress = value;
        } else if (name == "discovery-port") {
            long n = 0;
            if (!ParseInt(value, 0, 65535, n)) return Usage("bad option or value: " + option);
            config.DiscoveryPort = static_cast<uint16_t>(n);
        } else if (name == "count") {
            if (!ParseInt(value, 1, 1000, count)) return Usage("bad option or value: " + option);
            countGiven = true;
        } else if (name == "bind-range") {
            bindRange = value;
        } else if (name == "models") {
            std::string error;
            if (!simcam::ParseModels(value, models, error)) return Usage(error);
            modelsGiven = true;
        } else if (name == "camera") {
            // K:SWITCH[=VALUE]
            CameraOption o;
            const size_t colon = value.find(':');
            // The search starts at the colon. In "2:http-mode=no-answer" colon is 1 and eq is 11,
            // which gives the 9 characters "http-mode" and the value "no-answer". In "2:quiet"
            // there is no equals sign, and the oversized length makes substr take everything after
            // the colon.
            const size_t eq = value.find('=', colon == std::string::npos ? 0 : colon);
            o.name = colon == std::string::npos ? "" : value.substr(colon + 1, eq - colon - 1);
            if (eq != std::string::npos) o.value = value.substr(eq + 1);
            // A throwaway configuration on which the switch is tried, so that a bad one is
            // reported at once with its own text. Acceptance depends only on name and value, which
            // is why the later call on the real configuration need not check its result.
            simcam::Config probe;
            if (colon == std::string::npos ||
                !ParseInt(value.substr(0, colon), 1, 1000, o.camera) ||
                (!IsFlag(o.name) && eq == std::string::npos) ||
                !ApplyCameraOption(probe, o.name, o.value)) {
                return Usage("bad per-camera switch: " + value + RangeProblem(o.name, o.value));
            }
            perCamera.push_back(std::move(o));
        } else if (ApplyCameraOption(config, name, value)) {
            // Remembered because --bind-range otherwise replaces the reply address with each
            // camera's own.
            if (name == "camera-address") cameraAddressGiven = true;
        } else {
            return Usage("bad option or value: " + option + RangeProblem(name, value));
        }
    }

    if (modelsGiven) {
        long cameras = 0;
        for (const simcam::ModelRun& run : models) cameras += run.Count;
        if (countGiven && cameras != count) {
            return Usage("--models gives " + std::to_string(cameras) + " cameras but --count is " +
                         std::to_string(count));
        }
        count = cameras;
    }

    // One configuration per camera.
    const bool fleet = count > 1 || !bindRange.empty();
    in_addr first{};
    if (!bindRange.empty() && inet_pton(AF_INET, bindRange.c_str(), &first) != 1) {
        return Usage("--bind-range wants a dotted IPv4 address: " + bindRange);
    }
    std::vector<simcam::Config> configs;
    for (long k = 1; k <= count; ++k) {
        simcam::Config c = config;
        if (!bindRange.empty()) {
            const uint64_t host = static_cast<uint64_t>(ntohl(first.s_addr)) + (k - 1);
            if (host > 0xFFFFFFFFu) return Usage("--bind-range runs past the last address");
            in_addr a{};
            a.s_addr = htonl(static_cast<uint32_t>(host));
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, text, sizeof text);
            c.BindAddress = text;
            if (!cameraAddressGiven) c.CameraAddress = text;
        } else if (c.HttpPort != 0) {
            // The sum is computed as a long, so it is checked before the narrowing to 16 bits
            // could wrap it. Two cameras from 65535 would need 65536 and are refused.
            if (c.HttpPort + (k - 1) > 65535) return Usage("--http-port + --count runs past 65535");
            c.HttpPort = static_cast<uint16_t>(c.HttpPort + (k - 1));
        }
        if (fleet) c.LogName = "tarnwick-cam[" + std::to_string(k) + "]";
        configs.push_back(std::move(c));
    }
    // Hands out the runs in order: with counts 3 and 2, indexes 0 to 2 get the first model and 3
    // to 4 the second. k stays inside configs because count was set to the sum of the same runs.
    if (modelsGiven) {
        size_t k = 0;
        for (const simcam::ModelRun& run : models) {
            for (int i = 0; i < run.Count; ++i)
                simcam::SetModel(configs[k++], run.Product, run.Version);
        }
    }
    // Comes after the models and the port and address steps, so a per-camera switch wins over
    // them. Switches for the same camera apply in command-line order, the last one winning.
    for (const CameraOption& o : perCamera) {
        if (o.camera > count) {
            return Usage("--camera " + std::to_string(o.camera) + " but --count is " +
                         std::to_string(count));
        }
        ApplyCameraOption(configs[static_cast<size_t>(o.camera - 1)], o.name, o.value);
    }

    // Block the stop signals before any thread starts, so that all threads inherit the mask and
    // only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    simcam::Fleet cameras(configs);
    if (!cameras.Start()) return 1;
    // Runs after Start and asks the cameras for their ports, because a configured port of 0 does
    // not tell which one was bound. A side that is off prints 0.
    for (size_t k = 0; k < cameras.Size(); ++k) {
        const simcam::Config& c = configs[k];
        simcam::SimCamera& camera = cameras.Camera(k);
        std::printf("tarnwick-cam listening http=%u discovery=%u",
                    c.HttpEnabled ? static_cast<unsigned>(camera.HttpPort()) : 0U,
                    c.DiscoveryEnabled ? static_cast<unsigned>(camera.DiscoveryPort()) : 0U);
        if (fleet) std::printf(" address=%s", c.BindAddress.c_str());
        std::printf("\n");
    }
    // stdout is fully buffered when it is a pipe or file, so without this a test waiting for the
    // start lines would not see them while the program runs.
    std::fflush(stdout);

    int received = 0;
    // The main thread sleeps here until a stop signal is pending. The signal is taken as a return
    // value, so the shutdown below runs as ordinary code, free of the limits on signal handlers.
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "tarnwick-cam: stopping (%s)\n",
                 received == SIGINT ? "SIGINT" : "SIGTERM");
    cameras.Stop();
    return 0;
}
