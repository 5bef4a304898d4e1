#include "cli/Cameras.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "camera/Address.h"
#include "cli/DiscoverCommand.h"
#include "cli/InputFile.h"
#include "cli/Secrets.h"
#include "cli/TerminalText.h"
#include "platform/Settings.h"

namespace cli {

namespace {

// The largest hosts file read: some hundred thousand cameras.
constexpr uint64_t kMaxHostsFile = 8u << 20;

}  // namespace

std::string EntryText(std::string_view text) {
    constexpr size_t kWidth = 80;
    // Masked whole first: the '@' that ends a password may stand after the cut.
    const std::string masked = fleet::MaskedEntry(text);
    const std::string shown = TerminalText(std::string_view(masked).substr(0, 4 * kWidth));
    if (masked.size() <= 4 * kWidth && TextWidth(shown) <= kWidth) return shown;
    std::string cut(TextPrefix(shown, kWidth - 3));
    // Not through the middle of a "\xNN".
    const size_t slash = cut.rfind('\\');
    if (slash != std::string::npos && slash + 4 > cut.size() &&
        shown.compare(slash, 2, "\\x") == 0) {
        cut.resize(slash);
    }
    return cut + "...";
}

std::vector<fleet::Target> ReadHostsFile(const std::string& path) {
    const std::string text = ReadHostsBytes(path, kMaxHostsFile, fleet::MaxHostsLine);
    std::vector<fleet::Target> targets;
    for (const fleet::HostsLine& line : fleet::ReadHostsText(text)) {
        if (line.Error.empty()) {
            targets.push_back(line.Camera);
            continue;
        }
        const std::string where = "the hosts file " + (path == "-" ? "(standard input)" : path) +
                                  ", line " + std::to_string(line.Number) + ": ";
        if (line.TooLong) throw UsageError{where + line.Error};
        throw UsageError{where + "not a camera address: " + EntryText(line.Text) + " (" +
                         line.Error + ")"};
    }
    return targets;
}

void Prepare(const Common& common, fleet::Options& options) {
    const platform::Settings settings = platform::ReadSettings();
    options.AdminUser = common.User;
    options.AdminPassword = common.PasswordStdin ? ReadSecretLine() : settings.DefaultPassword;
    options.MakerUser = settings.MakerUser;
    options.MakerPassword = settings.MakerPassword;
    options.Jobs = common.Jobs;
    options.Auth = common.Auth;
    // Not stopped by Ctrl-C: the second one ends a slow proxy check.
    options.Proxy = camera::DetectProxy();
}

namespace {

// Makes the missing folders of dir, each readable by its owner alone (which cameras a user
// trusts is nobody else's business); one that exists is left as it is.
void MakePrivateFolders(const std::filesystem::path& dir) {
    std::filesystem::path path;
    for (const auto& part : dir) {
        path /= part;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            throw UsageError{"cannot make the folder " + path.string() + ": " +
                             std::strerror(errno)};
        }
    }
}

}  // namespace

std::unique_ptr<camera::KnownCameras> PrepareTls(const Common& common,
                                                 const std::vector<fleet::Target>& targets,
                                                 fleet::Options& options) {
    options.Tls.CaFile = common.TlsCa;
    options.Tls.PinnedFingerprint = common.TlsFingerprint;
    options.Tls.RefuseFirstContact = common.TlsRefuseNew;
    const bool https = std::any_of(targets.begin(), targets.end(), [](const fleet::Target& t) {
        return t.Scheme == fleet::Scheme::Https;
    });
    if (!https || !common.TlsCa.empty() || !common.TlsFingerprint.empty()) return nullptr;
    const std::filesystem::path file = camera::KnownCameras::DefaultPath();
    if (file.empty()) {
        throw UsageError{
            "https cameras need the known_cameras file, but neither XDG_STATE_HOME nor HOME is "
            "set; or give --tls-ca or --tls-fingerprint"};
    }
    MakePrivateFolders(file.parent_path());
    auto known = std::make_unique<camera::KnownCameras>(file);
    // A file that cannot be read as known cameras stops the run: trust never starts over.
    const std::string problem = known->Problem();
    if (!problem.empty()) throw UsageError{"known cameras: " + problem};
    options.Tls.Known = known.get();
    return known;
}

std::vector<fleet::Target> Targets(const Common& common) {
    std::vector<fleet::Target> targets;
    for (const std::string& text : common.Hosts) {
        fleet::Target target;
        std::string why;
        if (!fleet::ParseTarget(text, target, why)) {
            throw UsageError{"not a camera address: " + EntryText(text) + " (" + why + ")"};
        }
        targets.push_back(target);
    }
    if (!common.HostsFile.empty()) {
        std::vector<fleet::Target> more = ReadHostsFile(common.HostsFile);
        if (more.empty() && targets.empty() && !common.Discover) {
            throw UsageError{"no camera given: the hosts file " + common.HostsFile + " names none"};
        }
        targets.insert(targets.end(), more.begin(), more.end());
    }
    if (common.Discover) {
        std::vector<fleet::Target> found = Discover(DiscoverOptions{});
        targets.insert(targets.end(), found.begin(), found.end());
    }
    // A name given twice is dropped quietly, as always; different names of one camera are found
    // after resolving them, and reported.
    return fleet::Unique(targets);
}

}  // namespace cli
