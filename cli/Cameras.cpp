#include "cli/Cameras.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "camera/Address.h"
#include "cli/DiscoverCommand.h"
#include "cli/Secrets.h"
#include "platform/Settings.h"

namespace cli {

std::vector<std::string> ReadHostsFile(const std::string& path) {
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) throw UsageError{"cannot read the hosts file " + path};
        in = &file;
    }
    const std::string text((std::istreambuf_iterator<char>(*in)), std::istreambuf_iterator<char>());
    return fleet::ParseHostsText(text);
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
    options.Tls.Known = known.get();
    return known;
}

std::vector<fleet::Target> Targets(const Common& common) {
    std::vector<std::string> texts = common.Hosts;
    if (!common.HostsFile.empty()) {
        std::vector<std::string> more = ReadHostsFile(common.HostsFile);
        texts.insert(texts.end(), more.begin(), more.end());
    }
    std::vector<fleet::Target> targets;
    for (const std::string& text : texts) {
        fleet::Target target;
        std::string why;
        if (!fleet::ParseTarget(text, target, why)) {
            throw UsageError{"not a camera address: " + text + " (" + why + ")"};
        }
        targets.push_back(target);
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
