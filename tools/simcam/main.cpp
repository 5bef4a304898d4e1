// tarnwick-cam: the simulated camera as a program, for `make run` and for tests that need a
// separate process. Passwords come only from the environment, never from the command line.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/simcam/SimCamera.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarnwick-cam [options]\n"
    "A simulated network camera: discovery responder and CGI web server.\n"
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
    "  --upload-mode MODE       normal|unauthorized|request-failed|no-answer\n"
    "  --upload-close           close the upload connection right after its answer\n"
    "  --no-upload-hash         do not SHA-256 uploaded packages (throughput benchmarks)\n"
    "  --finish-script LIST     comma-separated finish values, the last repeats (default 1,1,1,0)\n"
    "  --refuse-first-finish N  close the first N finish queries without an answer\n"
    "  --stop-after-finish N    stop listening after N answered finish queries (-1: never)\n"
    "  --finish-without-key     finish answers carry no finish parameter\n"
    "  --param GROUP.NAME=VALUE set or add a parameter (repeatable)\n"
    "  --admin-user U           account for /cgi/admin/ (default admin; empty: no credentials)\n"
    "  --maker-user U           account for /cgi/maker/ (empty: no credentials)\n"
    "  --quiet                  no request log on stderr\n"
    "  --help                   this text\n"
    "\n"
    "Passwords come from the environment only:\n"
    "  admin: TARNWICK_CAM_ADMIN_PASSWORD, else TARNWICK_DEFAULT_PASSWORD\n"
    "  maker: TARNWICK_CAM_MAKER_USER and TARNWICK_CAM_MAKER_PASSWORD,\n"
    "         else TARNWICK_MAKER_USER and TARNWICK_MAKER_PASSWORD\n"
    "\n"
    "On start one line goes to stdout: tarnwick-cam listening http=<port> discovery=<port>\n"
    "(0 for a side that is off). SIGINT or SIGTERM ends the program.\n";

const char* Env(const char* name) {
    return std::getenv(name);
}

bool ParseInt(const std::string& text, long low, long high, long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < low || v > high) return false;
    out = v;
    return true;
}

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

bool SetParam(simcam::Config& config, const std::string& assignment) {
    size_t dot = assignment.find('.');
    size_t eq = assignment.find('=');
    if (dot == std::string::npos || eq == std::string::npos || dot == 0 || eq <= dot + 1) {
        return false;
    }
    std::string group = assignment.substr(0, dot);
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
        params.emplace_back(name, value);
        return true;
    }
    config.Groups.push_back({group, {{name, value}}});
    return true;
}

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

int Usage(const char* problem) {
    std::fprintf(stderr, "tarnwick-cam: %s\n%s", problem, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    simcam::Config config;
    config.LogRequests = true;
    if (const char* p = Env("TARNWICK_CAM_ADMIN_PASSWORD")) {
        config.AdminPassword = p;
    } else if (const char* d = Env("TARNWICK_DEFAULT_PASSWORD")) {
        config.AdminPassword = d;
    }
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

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        std::string option = args[i];
        std::string value;
        bool hasValue = false;
        if (size_t eq = option.find('='); option.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = option.substr(eq + 1);
            option = option.substr(0, eq);
            hasValue = true;
        }
        auto need = [&]() -> bool {
            if (hasValue) return true;
            if (i + 1 >= args.size()) return false;
            value = args[++i];
            return true;
        };
        long n = 0;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (option == "--no-http") {
            config.HttpEnabled = false;
        } else if (option == "--no-discovery") {
            config.DiscoveryEnabled = false;
        } else if (option == "--upload-close") {
            config.UploadCloseAfterAnswer = true;
        } else if (option == "--no-upload-hash") {
            config.UploadHash = false;
        } else if (option == "--finish-without-key") {
            config.FinishWithoutKey = true;
        } else if (option == "--quiet") {
            config.LogRequests = false;
        } else if (!need()) {
            return Usage(("missing value or unknown option: " + option).c_str());
        } else if (option == "--bind") {
            config.BindAddress = value;
        } else if (option == "--http-port" && ParseInt(value, 0, 65535, n)) {
            config.HttpPort = static_cast<uint16_t>(n);
        } else if (option == "--discovery-port" && ParseInt(value, 0, 65535, n)) {
            config.DiscoveryPort = static_cast<uint16_t>(n);
        } else if (option == "--camera-address") {
            config.CameraAddress = value;
        } else if (option == "--reply-web-port" && ParseInt(value, -1, 65535, n)) {
            config.ReplyWebPort = static_cast<int>(n);
        } else if (option == "--discovery-mode" &&
                   ParseMode<simcam::DiscoveryMode>(
                       value,
                       {{"normal", simcam::DiscoveryMode::Normal},
                        {"twice", simcam::DiscoveryMode::Twice},
                        {"old-sequence", simcam::DiscoveryMode::OldSequence},
                        {"bad-status", simcam::DiscoveryMode::BadStatus},
                        {"wrong-length", simcam::DiscoveryMode::WrongLength},
                        {"silent", simcam::DiscoveryMode::Silent}},
                       config.Discovery)) {
        } else if (option == "--http-mode" &&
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
        } else if (option == "--slow-delay-ms" && ParseInt(value, 0, 3600000, n)) {
            config.SlowDelayMs = static_cast<int>(n);
        } else if (option == "--upload-mode" &&
                   ParseMode<simcam::UploadMode>(
                       value,
                       {{"normal", simcam::UploadMode::Normal},
                        {"unauthorized", simcam::UploadMode::Unauthorized},
                        {"request-failed", simcam::UploadMode::RequestFailed},
                        {"no-answer", simcam::UploadMode::NoAnswer}},
                       config.Upload)) {
        } else if (option == "--finish-script") {
            config.FinishScript = SplitCommas(value);
        } else if (option == "--refuse-first-finish" && ParseInt(value, 0, 1000000, n)) {
            config.RefuseFirstFinish = static_cast<int>(n);
        } else if (option == "--stop-after-finish" && ParseInt(value, -1, 1000000, n)) {
            config.StopAfterFinishQueries = static_cast<int>(n);
        } else if (option == "--param" && SetParam(config, value)) {
        } else if (option == "--admin-user") {
            config.AdminUser = value;
        } else if (option == "--maker-user") {
            config.MakerUser = value;
        } else {
            return Usage(("bad option or value: " + option).c_str());
        }
    }

    // Block the stop signals before any thread starts, so that all threads inherit the mask and
    // only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    simcam::SimCamera camera(config);
    if (!camera.Start()) return 1;
    std::printf("tarnwick-cam listening http=%u discovery=%u\n",
                config.HttpEnabled ? static_cast<unsigned>(camera.HttpPort()) : 0U,
                config.DiscoveryEnabled ? static_cast<unsigned>(camera.DiscoveryPort()) : 0U);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "tarnwick-cam: stopping (%s)\n",
                 received == SIGINT ? "SIGINT" : "SIGTERM");
    camera.Stop();
    return 0;
}
