#include "cli/Cameras.h"

#include <fstream>
#include <iostream>

#include "camera/HttpCGI.h"
#include "cli/DiscoverCommand.h"
#include "cli/Secrets.h"
#include "platform/Settings.h"

namespace cli {
namespace {

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> ReadHostsFile(const std::string& path) {
    std::vector<std::string> hosts;
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path);
        if (!file) throw UsageError{"cannot read the hosts file " + path};
        in = &file;
    }
    std::string line;
    while (std::getline(*in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#') continue;
        hosts.push_back(line);
    }
    return hosts;
}

void Prepare(const Common& common, fleet::Options& options) {
    const platform::Settings settings = platform::ReadSettings();
    options.AdminUser = common.User;
    options.AdminPassword = common.PasswordStdin ? ReadSecretLine() : settings.DefaultPassword;
    options.MakerUser = settings.MakerUser;
    options.MakerPassword = settings.MakerPassword;
    options.Jobs = common.Jobs;
    THttpCGI probe;
    if (probe.DetectProxy()) {
        options.UseProxy = true;
        options.ProxyHost = probe.ProxyHost;
        options.ProxyPort = probe.ProxyPort;
    }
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
    return fleet::Unique(targets);
}

}  // namespace cli
