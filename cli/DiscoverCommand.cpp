#include "cli/DiscoverCommand.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "cli/Cameras.h"
#include "cli/ExitStatus.h"
#include "cli/Signals.h"
#include "workers/Discovery.h"

namespace cli {

std::vector<fleet::Target> Discover(const DiscoverOptions& options) {
    std::vector<discovery::Outlet> outlets;
    std::vector<std::string> missing;
    const char* override = std::getenv("TARNWICK_DISCOVERY_TARGET");
    std::string targetHost;
    uint16_t targetPort = discovery::DefaultPort;
    const bool aimed = override != nullptr && override[0] != '\0';
    if (aimed && !discovery::ParseTarget(override, targetHost, targetPort)) {
        throw UsageError{
            "TARNWICK_DISCOVERY_TARGET is not a dotted IPv4 address with an "
            "optional :port"};
    }
    if (aimed && options.Interfaces.empty()) {
        discovery::Outlet outlet;
        inet_pton(AF_INET, targetHost.c_str(), &outlet.Destination);
        outlet.Port = targetPort;
        outlets.push_back(outlet);
    } else {
        outlets = discovery::InterfaceOutlets(options.Interfaces, discovery::DefaultPort, missing);
        if (!missing.empty()) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            throw UsageError{"no such up, broadcast-capable IPv4 interface: " + names};
        }
        for (discovery::Outlet& outlet : outlets) {
            if (aimed) {
                inet_pton(AF_INET, targetHost.c_str(), &outlet.Destination);
                outlet.Port = targetPort;
            }
        }
        if (outlets.empty()) {
            std::fprintf(stderr, "tarnwick-cli: no up, broadcast-capable IPv4 interface\n");
            return {};
        }
    }

    uint32_t sequence = 0;
    uint8_t request[discovery::RequestSize];
    discovery::InitRequest(request);
    std::vector<fleet::Target> found;
    discovery::Search(
        outlets, sequence, request, Interruption(),
        [&](const discovery::Reply& reply) {
            found.push_back(discovery::ReplyTarget(reply, outlets));
        },
        static_cast<uint32_t>(options.TimeoutSeconds * 1000));
    return fleet::Unique(found);
}

int RunDiscover(const DiscoverOptions& options, const Common& common, ReportStream& report) {
    std::vector<fleet::Target> found = Discover(options);
    std::vector<Found> list;
    for (const fleet::Target& t : found) list.push_back(Found{t, "", "", ""});
    if (options.Info && !found.empty() && !Interrupted()) {
        fleet::Options info;
        info.Command = fleet::Action::Info;
        Prepare(common, info);
        fleet::Runner runner(std::move(info), found, Interruption());
        runner.Run();
        for (size_t i = 0; i < list.size(); ++i) {
            const fleet::Record r = runner.Snapshot(i);
            list[i].Model = r.Model;
            list[i].Version = r.Version;
            list[i].Message = r.Message;
        }
    }
    report.Write(common.Output->Discovered(list, options.Info));
    if (Interrupted()) return kExitInterrupted;
    return list.empty() ? kExitAllFailed : kExitSuccess;
}

}  // namespace cli
