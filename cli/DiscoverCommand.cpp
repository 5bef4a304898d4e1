/*
 * Searches the networks for cameras and, for the discover command, lists them with their versions
 * if asked. Discover first settles the outlets to send through, then collects one target per reply
 * and drops duplicates. It also serves the commands that take discovered cameras, which is why the
 * option named in its messages comes from the caller. RunDiscover adds an information run over the
 * cameras found, merges its records into the list by position, and writes the report.
 */
#include "cli/DiscoverCommand.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/Cameras.h"
#include "cli/ExitStatus.h"
#include "cli/Refusals.h"
#include "cli/Signals.h"
#include "cli/TerminalText.h"
#include "workers/Reason.h"
#include "workers/Record.h"
#include "workers/Settle.h"

namespace cli {
namespace {

// Turns a destination that can't be parsed into a UsageError; what is the option or variable the
// message blames.
discovery::Outlet AimedOutlet(const std::string& text, const char* what) {
    std::string error;
    const std::optional<discovery::Outlet> outlet = plan::AimedOutlet(text, what, error);
    if (!outlet) throw UsageError{error};
    return *outlet;
}

std::string Dotted(in_addr address) {
    // INET_ADDRSTRLEN has room for the longest dotted IPv4 address and its terminating zero.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace

// Lists each outlet as "interface (destination)", separated by commas. With no outlets the first
// half says instead that there was nothing to search through.
std::string NothingFoundHint(const std::vector<discovery::Outlet>& outlets,
                             const std::string& option) {
    std::string tried;
    for (const discovery::Outlet& outlet : outlets) {
        if (!tried.empty()) tried += ", ";
        tried += outlet.Interface + " (" + Dotted(outlet.Destination) + ")";
    }
    const std::string head =
        outlets.empty() ? "no up, broadcast-capable IPv4 interface to search (loopback never is)"
                        : "no camera answered the broadcast through " + tried;
    return head + "; " + option +
           " ADDR[:PORT] reaches a camera on this machine or behind a router";
}

std::vector<fleet::Target> Discover(const DiscoverOptions& options) {
    std::vector<discovery::Outlet> outlets;
    const char* override = std::getenv("TARNWICK_DISCOVERY_TARGET");
    // A variable set to the empty text counts as not set.
    const bool aimed = override != nullptr && override[0] != '\0';
    // Explicit targets win over the variable. The variable alone replaces the interface search;
    // together with named interfaces it only changes where their packets go.
    if (!options.Targets.empty()) {
        for (const std::string& target : options.Targets) {
            outlets.push_back(AimedOutlet(target, options.TargetOption.c_str()));
        }
    } else if (aimed && options.Interfaces.empty()) {
        outlets.push_back(AimedOutlet(override, "TARNWICK_DISCOVERY_TARGET"));
    } else {
        // Checked before the interfaces are read, as before.
        const discovery::Outlet destination =
            aimed ? AimedOutlet(override, "TARNWICK_DISCOVERY_TARGET") : discovery::Outlet{};
        std::vector<std::string> missing;
        outlets = discovery::InterfaceOutlets(options.Interfaces, discovery::DefaultPort, missing);
        // All missing names go into one message, so the user can correct them in one go.
        if (!missing.empty()) {
            std::string names;
            for (const std::string& m : missing) names += (names.empty() ? "" : ", ") + m;
            throw UsageError{"no such up, broadcast-capable IPv4 interface: " + names};
        }
        for (discovery::Outlet& outlet : outlets) {
            if (aimed) {
                // The outlet keeps its own interface; only the address and port are taken from the
                // variable.
                outlet.Destination = destination.Destination;
                outlet.Port = destination.Port;
            }
        }
        // Returns before the search, so the hint further down is not printed a second time.
        if (outlets.empty()) {
            std::fprintf(stderr, "tarnwick-cli: %s\n",
                         TerminalText(NothingFoundHint(outlets, options.TargetOption)).c_str());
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
            // Runs once per reply, so a camera that answers more than once is in found repeatedly
            // until Unique at the end.
            found.push_back(discovery::ReplyTarget(reply, outlets));
        },
        static_cast<uint32_t>(options.TimeoutSeconds * 1000));
    // Broadcasts that found nothing: say where they went and the way past them.
    if (found.empty() && options.Targets.empty() && !aimed && !Interrupted()) {
        std::fprintf(stderr, "tarnwick-cli: %s\n",
                     TerminalText(NothingFoundHint(outlets, options.TargetOption)).c_str());
    }
    return fleet::Unique(found);
}

int RunDiscover(const Request& request, ReportStream& report) {
    const DiscoverOptions& options = request.Discovery;
    std::vector<fleet::Target> found = Discover(options);
    std::vector<Found> list;
    // One entry per target in the same order, which the merge by index below depends on.
    for (const fleet::Target& t : found) list.push_back(Found{t, "", "", "", ""});
    if (options.Info && !found.empty() && !Interrupted()) {
        plan::Choices info = request.Choices;
        // A copy, so that the caller's request keeps its own command.
        info.Command = fleet::Action::Info;
        plan::Passwords passwords = Passwords(info);
        const std::unique_ptr<plan::Run> run =
            plan::Prepare(info, found, passwords, Interruption());
        if (!run) throw UsageError{"no password given"};
        run->Start({});
        const std::vector<fleet::Record> records = run->Finish();
        // Bounded by both sizes, so a camera without a record keeps its empty fields.
        for (size_t i = 0; i < list.size() && i < records.size(); ++i) {
            const fleet::Record& r = records[i];
            list[i].Model = r.Model;
            list[i].Version = r.Version;
            list[i].Message = FailureMessage(r);
            list[i].Reason = fleet::ReasonWord(r.Why);
        }
    }
    report.Write(request.Cameras.Output->Discovered(list, options.Info));
    if (Interrupted()) return kExitInterrupted;
    // Only the number of cameras found decides here: one that answered but failed to give its
    // version still counts as success.
    return list.empty() ? kExitAllFailed : kExitSuccess;
}

}  // namespace cli
