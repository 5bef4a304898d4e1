// Fleet texts and package headers.
#include "tools/simcam/Models.h"

#include <algorithm>

#include "tools/simcam/HttpText.h"

namespace simcam {
namespace {

// Turns two kinds of outside text, the fleet list and the line at the head of a package, into
// product and version strings, and writes those into a camera's configuration. ParseModels yields
// runs that MixedFleet expands into one Config per camera, while ParsePackageHeader reads what
// PackageHeaderLine writes. Both parsers pass each name through CheckName, so a product is good or
// bad by the same rule in either text. Both fill a local result first and hand it over on success,
// so a failed call leaves the caller's output as it was.
constexpr size_t kMaxName = 64;

// The characters refused by name are the separators of the two formats, so an accepted name can't
// be cut differently when read back. Bytes from 0x80 up fail whether char is signed (below ' ') or
// unsigned (above 0x7F).
bool NameChar(char c) {
    return c > ' ' && c < 0x7F && c != ',' && c != '@' && c != '*' && c != '=';
}

// Empty when `name` is a good product or version, else why not; `what` names it.
std::string CheckName(std::string_view name, const char* what) {
    if (name.empty()) return std::string("empty ") + what;
    if (name.size() > kMaxName) {
        return std::string(what) + " longer than " + std::to_string(kMaxName) + " characters";
    }
    if (!std::all_of(name.begin(), name.end(), NameChar)) {
        return std::string(what) + " \"" + Printable(name) +
               "\" holds a blank, a control character or one of , @ * =";
    }
    return "";
}

// Works on the first "General" group: replaces the first entry of that name, or appends one. A
// configuration without the group gets it added at the end.
void SetGeneral(Config& c, const std::string& name, const std::string& value) {
    for (auto& [g, params] : c.Groups) {
        if (g != "General") continue;
        for (auto& [n, v] : params) {
            if (n == name) {
                v = value;
                return;
            }
        }
        params.emplace_back(name, value);
        return;
    }
    c.Groups.push_back({"General", {{name, value}}});
}

// An absent parameter and one set to an empty value both come back as "".
std::string GetGeneral(const Config& c, const std::string& name) {
    for (const auto& [g, params] : c.Groups) {
        if (g != "General") continue;
        for (const auto& [n, v] : params) {
            if (n == name) return v;
        }
    }
    return "";
}

}  // namespace

bool ParseModels(std::string_view text, std::vector<ModelRun>& runs, std::string& error) {
    std::vector<ModelRun> out;
    long total = 0;
    size_t start = 0;
    for (size_t index = 1;; ++index) {
        const size_t comma = text.find(',', start);
        // Without a further comma the count is npos - start, which substr cuts to the end of the
        // text. An empty text or a trailing comma gives an empty entry, which fails below for want
        // of '@'.
        const std::string_view item = text.substr(start, comma - start);
        const std::string where =
            "fleet text, entry " + std::to_string(index) + " \"" + Printable(item, 80) + "\": ";
        const size_t at = item.find('@');
        if (at == std::string_view::npos) {
            error = where + "wants PRODUCT@VERSION[*COUNT]";
            return false;
        }
        // Searching from '@' leaves an earlier '*' inside the product, where CheckName refuses it.
        // A second '@' is refused the same way, as part of the version or the count.
        const size_t star = item.find('*', at);
        ModelRun run;
        const std::string_view product = item.substr(0, at);
        const std::string_view version = item.substr(
            at + 1, star == std::string_view::npos ? std::string_view::npos : star - at - 1);
        for (const auto& [name, what] : {std::pair{product, "product"}, {version, "version"}}) {
            if (std::string why = CheckName(name, what); !why.empty()) {
                error = where + why;
                return false;
            }
        }
        run.Product = std::string(product);
        run.Version = std::string(version);
        if (star != std::string_view::npos) {
            const std::string_view count = item.substr(star + 1);
            long n = 0;
            // At most four digits keep n at 9999 or less, so the sum below can't overflow.
            // Refusing a leading zero rules out both "0" and "03".
            bool ok = !count.empty() && count.size() <= 4 && count.front() != '0';
            for (const char c : count) {
                if (c < '0' || c > '9') ok = false;
                if (ok) n = n * 10 + (c - '0');
            }
            if (!ok || n < 1 || n > kMaxFleetCameras) {
                error =
                    where + "count must be a number from 1 to " + std::to_string(kMaxFleetCameras);
                return false;
            }
            run.Count = static_cast<int>(n);
        }
        // Each count may be within its limit and the sum still be over it: "A@1*600,B@1*600" fails
        // at the second entry with 1200.
        total += run.Count;
        if (total > kMaxFleetCameras) {
            error = "fleet text gives more than " + std::to_string(kMaxFleetCameras) + " cameras";
            return false;
        }
        out.push_back(std::move(run));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    runs = std::move(out);
    return true;
}

void SetModel(Config& config, const std::string& product, const std::string& version) {
    SetGeneral(config, "ProdNbr", product);
    SetGeneral(config, "ProdBuild", version);
}

std::string Product(const Config& config) {
    return GetGeneral(config, "ProdNbr");
}

std::string Version(const Config& config) {
    return GetGeneral(config, "ProdBuild");
}

std::vector<Config> MixedFleet(const Config& base, const std::vector<ModelRun>& runs) {
    std::vector<Config> out;
    for (const ModelRun& run : runs) {
        for (int k = 0; k < run.Count; ++k) {
            // Each camera is a full copy of base, and just the two model parameters are then
            // overwritten; base itself stays unchanged.
            out.push_back(base);
            SetModel(out.back(), run.Product, run.Version);
        }
    }
    return out;
}

// None leaves header and error untouched, also for a head shorter than the magic. Malformed sets
// error but not header.
HeaderKind ParsePackageHeader(std::string_view head, PackageHeader& header, std::string& error) {
    if (head.substr(0, kPackageMagic.size()) != kPackageMagic) return HeaderKind::None;
    // The LF has to be among these 256 bytes, so its index is at most 255; a longer head is not
    // searched further.
    const std::string_view within = head.substr(0, kPackageHeadMax);
    const size_t end = within.find('\n');
    if (end == std::string_view::npos) {
        error = "package header has no line end within its first " +
                std::to_string(kPackageHeadMax) + " bytes";
        return HeaderKind::Malformed;
    }
    // "TWPKG product=SC-100 version=1.0.6" has its LF at 34, so rest is the 28 characters from
    // "product=" on. A CR before the LF would stay in the version, and CheckName refuses it as a
    // control character.
    std::string_view rest = within.substr(kPackageMagic.size(), end - kPackageMagic.size());
    PackageHeader read;
    for (const auto& [key, field, what] :
         {std::tuple{std::string_view("product="), &read.Product, "product"},
          std::tuple{std::string_view("version="), &read.Version, "version"}}) {
        if (rest.substr(0, key.size()) != key) {
            error = "package header \"" + Printable(within.substr(0, end)) + "\" wants " +
                    std::string(key) + "... next";
            return HeaderKind::Malformed;
        }
        rest.remove_prefix(key.size());
        const size_t blank = rest.find(' ');
        const std::string_view value = rest.substr(0, blank);
        if (std::string why = CheckName(value, what); !why.empty()) {
            error = "package header: " + why;
            return HeaderKind::Malformed;
        }
        *field = std::string(value);
        rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
        // Only the last field may end the line, and only it must.
        if ((field == &read.Product) == (blank == std::string_view::npos)) {
            // "product=A" alone gets here because the product ended the line, and "version=1 "
            // with a trailing blank because the version did not.
            error = "package header \"" + Printable(within.substr(0, end)) +
                    "\" wants exactly product=... version=...";
            return HeaderKind::Malformed;
        }
    }
    header = std::move(read);
    return HeaderKind::Valid;
}

// The names are not checked here: they must satisfy CheckName for the line to be readable again.
// Two names of 64 characters make 152 bytes, well within kPackageHeadMax.
std::string PackageHeaderLine(const std::string& product, const std::string& version) {
    return std::string(kPackageMagic) + "product=" + product + " version=" + version + "\n";
}

}  // namespace simcam
