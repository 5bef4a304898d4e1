#include "cli/Cameras.h"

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
    // Not stopped by Ctrl-C: the second one ends a slow proxy check.
    options.Proxy = camera::DetectProxy();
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
        if (!fleet::ParseTarget(text, target)) throw UsageError{"not a camera address: " + text};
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
