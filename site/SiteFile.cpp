/*
 * Writes a site as JSON text and reads such text back, checking it piece by piece. ReadSiteFile
 * opens the file and gathers its bytes under a size limit, then hands them to ParseSite, which
 * checks size, syntax, format, version and the camera list in that order; a fault in one of these
 * sets Error and leaves the site empty. Past that point a fault costs only the entry or field it
 * sits in, which is noted in Problems while reading goes on. What SiteText writes has to stay
 * within the reader's field lists and limits.
 */
#include "site/SiteFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "plan/InputFile.h"
#include "plan/Plan.h"

namespace site {
namespace {

using Json = nlohmann::json;

constexpr const char* kFormat = "tarnwick-site";
// A key added to SiteText belongs here too, or the reader would report a field of the program's
// own files. An unknown key at this level is only reported; the rest is still read.
const std::set<std::string> kTopFields = {"format", "version", "cameras", "filter",
                                          "discoveryTarget"};
const std::set<std::string> kCameraFields = {"host", "port", "scheme", "interface"};

// Empty when name may be an interface's: printable ASCII without blanks or '/', as the system
// takes them.
std::string CheckInterface(const std::string& name) {
    if (name.empty() || name.size() > kMaxInterfaceName) {
        return "an interface name has 1 to " + std::to_string(kMaxInterfaceName) + " characters";
    }
    for (const char c : name) {
        // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where
        // it is unsigned, the second catches them.
        if (c <= ' ' || c >= 0x7f || c == '/')
            return "an interface name holds no blank, control character, '/' or byte outside ASCII";
    }
    return {};
}

// A JSON integer in [low, high]: a number with a fraction, a string or a bool is none.
bool IntegerIn(const Json& value, int64_t low, int64_t high, int64_t& out) {
    // Tested before is_number_integer, which is true of unsigned values too. The bound is compared
    // unsigned ahead of the cast, or 18446744073709551615 would turn into -1; high must therefore
    // not be negative.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(high)) return false;
        out = static_cast<int64_t>(n);
    } else if (value.is_number_integer()) {
        out = value.get<int64_t>();
    } else {
        return false;
    }
    // out may by now hold a value this line refuses, so callers use it only after true.
    return out >= low && out <= high;
}

// Empty when entry is a camera, which goes into camera; why not otherwise.
std::string ReadCamera(const Json& entry, fleet::Target& camera) {
    if (!entry.is_object()) return "not an object with the camera's host and port";
    for (const auto& [key, value] : entry.items()) {
        if (kCameraFields.count(key) == 0) return "no camera has a field \"" + key + "\"";
    }
    const auto host = entry.find("host");
    if (host == entry.end() || !host->is_string()) return "no host";
    fleet::Scheme scheme = fleet::Scheme::Http;
    if (const auto s = entry.find("scheme"); s != entry.end()) {
        if (*s == "https") {
            scheme = fleet::Scheme::Https;
        } else if (*s != "http") {
            return "the scheme is \"http\" or \"https\"";
        }
    }
    // The default depends on the scheme, so that is settled first. IntegerIn overwrites it only
    // when the entry has a port.
    int64_t port = fleet::DefaultPort(scheme);
    if (const auto p = entry.find("port"); p != entry.end() && !IntegerIn(*p, 1, 65535, port))
        return "the port must be a number from 1 to 65535";
    // The hosts file's rule, port and scheme written out so that nothing is left to a default.
    const std::string address = std::string(fleet::SchemeName(scheme)) + "://" +
                                host->get<std::string>() + ":" + std::to_string(port);
    fleet::Target target;
    std::string error;
    // The host is compared with what the parser made of it, so that text it read in another way is
    // refused. error can be empty then, hence the general words.
    if (!fleet::ParseTarget(address, target, error) || target.Host != host->get<std::string>())
        return error.empty() ? "not a camera address" : error;
    if (const auto i = entry.find("interface"); i != entry.end()) {
        if (!i->is_string()) return "the interface is a name";
        error = CheckInterface(i->get<std::string>());
        if (!error.empty()) return error;
        target.Interface = i->get<std::string>();
    }
    camera = std::move(target);
    return {};
}

// A text choice of the window, kept as it was typed; why not when it is none.
std::string ReadText(const Json& value, std::string& out) {
    if (!value.is_string()) return "not text";
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() > kMaxSiteText) return "longer than " + std::to_string(kMaxSiteText) + " bytes";
    out = text;
    return {};
}

// Scheme and interface are not part of a camera's identity here: http and https entries for the
// same host and port count as one camera.
std::string Key(const fleet::Target& t) {
    return t.Host + ":" + std::to_string(t.Port);
}

}  // namespace

std::string SiteText(const SiteContents& site) {
    // ordered_json keeps the keys as inserted, so format and version head the file; plain Json
    // would sort them.
    nlohmann::ordered_json document;
    document["format"] = kFormat;
    document["version"] = kSiteFileVersion;
    nlohmann::ordered_json cameras = nlohmann::ordered_json::array();
    for (const fleet::Target& t : site.Cameras) {
        nlohmann::ordered_json camera;
        camera["host"] = t.Host;
        camera["port"] = t.Port;
        camera["scheme"] = fleet::SchemeName(t.Scheme);
        // Left out when empty, because CheckInterface refuses an empty name and the camera would
        // be dropped on reading.
        if (!t.Interface.empty()) camera["interface"] = t.Interface;
        cameras.push_back(std::move(camera));
    }
    document["cameras"] = std::move(cameras);
    document["filter"] = site.Filter;
    document["discoveryTarget"] = site.DiscoveryTarget;
    // replace writes U+FFFD for bytes that are not UTF-8, where the default handler would throw.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

SiteRead ParseSite(std::string_view text) {
    SiteRead read;
    if (text.size() > kMaxSiteFile) {
        read.Error = "larger than " + std::to_string(kMaxSiteFile >> 20) + " MiB";
        return read;
    }
    Json document;
    try {
        document = Json::parse(text);
    } catch (const Json::parse_error& e) {
        read.Error = "not JSON (a fault at byte " + std::to_string(e.byte) + ")";
        return read;
    } catch (const Json::exception&) {
        // A number beyond what a double holds (1e999): JSON's grammar has no bound.
        read.Error = "not JSON that can be read (a number too large)";
        return read;
    }
    const auto format = document.is_object() ? document.find("format") : document.end();
    if (!document.is_object() || format == document.end() || *format != kFormat) {
        read.Error = "not a tarnwick-site file (no \"format\": \"tarnwick-site\")";
        return read;
    }
    const auto version = document.find("version");
    int64_t number = 0;
    if (version == document.end() || !IntegerIn(*version, 1, INT32_MAX, number)) {
        read.Error = "without a version number";
        return read;
    }
    // Judged before the cameras, so that a file of another version is named as such and not by
    // whatever it lays out differently.
    if (number != kSiteFileVersion) {
        read.Error = "of version " + std::to_string(number) +
                     "; this tarnwick-site reads version " + std::to_string(kSiteFileVersion);
        return read;
    }
    const auto cameras = document.find("cameras");
    if (cameras == document.end() || !cameras->is_array()) {
        read.Error = "without a list of cameras";
        return read;
    }

    for (const auto& [key, value] : document.items()) {
        if (kTopFields.count(key) == 0)
            read.Problems.push_back("the field \"" + key + "\", which a site file has not");
    }
    std::map<std::string, size_t> listed;  // "host:port" -> its entry's number
    size_t entryNumber = 0;
    for (const Json& entry : *cameras) {
        ++entryNumber;
        const std::string entryName = "camera " + std::to_string(entryNumber);
        fleet::Target camera;
        const std::string why = ReadCamera(entry, camera);
        if (!why.empty()) {
            read.Problems.push_back(entryName + ": " + why);
            continue;
        }
        // emplace leaves an address already listed alone, so the first entry wins: for A, B, A the
        // third is reported as a repeat of camera 1. A refused entry is not listed and blocks no
        // later one.
        const auto [at, added] = listed.emplace(Key(camera), entryNumber);
        if (!added) {
            read.Problems.push_back(entryName + ": " + Key(camera) + " again (camera " +
                                    std::to_string(at->second) + ")");
            continue;
        }
        read.Site.Cameras.push_back(std::move(camera));
    }
    for (const auto& [key, out] :
         {std::pair<const char*, std::string*>{"filter", &read.Site.Filter},
          {"discoveryTarget", &read.Site.DiscoveryTarget}}) {
        const auto value = document.find(key);
        if (value == document.end()) continue;
        const std::string why = ReadText(*value, *out);
        if (!why.empty()) read.Problems.push_back(std::string("the ") + key + ": " + why);
    }
    return read;
}

SiteRead ReadSiteFile(const std::string& path) {
    SiteRead read;
    const std::string what = "the site file";
    uint64_t size = 0;
    int fd = -1;
    try {
        fd = plan::OpenInputFile(what, path, kMaxSiteFile, size);
    } catch (const plan::Refusal& refusal) {
        read.Error = refusal.Text;
        return read;
    }
    std::string text;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The text is made before close, which may change errno.
            read.Error = "cannot read " + what + " " + path + ": " + std::strerror(errno);
            close(fd);
            return read;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Grown since it was measured: refused as any file over the limit.
        if (text.size() > kMaxSiteFile) break;
    }
    close(fd);
    // A file that grew past the limit is refused here, by ParseSite's own size test; at most one
    // buffer beyond it was read.
    read = ParseSite(text);
    if (!read.Error.empty()) read.Error = what + " " + path + " is " + read.Error;
    return read;
}

}  // namespace site
