// The public face of the simulated camera, fleets of them, and the version after a restart.
#include "tools/simcam/SimCamera.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/simcam/Server.h"

namespace simcam {

// Forwards the public calls to the shared Impl, locking its mutex wherever config or stats are
// touched, and runs several cameras as one unit. A fleet starts each camera without discovery of
// its own, groups the cameras by bind address, then binds one responder per address whose
// callbacks lead back into them. The version helper increments digits as text, so a long number
// carries without integer overflow.
std::string NextVersion(const std::string& old) {
    // Trailing non-digits are skipped but kept: "1.0.6b" becomes "1.0.7b".
    size_t end = old.size();
    while (end > 0 && (old[end - 1] < '0' || old[end - 1] > '9')) --end;
    if (end == 0) return old + (old.empty() ? "1" : ".1");
    std::string out = old;
    size_t i = end;
    // Decimal increment of the digit run that ends at `end`, carrying to the left.
    while (i > 0 && out[i - 1] >= '0' && out[i - 1] <= '9') {
        if (out[i - 1] != '9') {
            ++out[i - 1];
            return out;
        }
        out[i - 1] = '0';
        --i;
    }
    // Reached only when the whole run was nines: "2.9" is "2.0" by now with i at the 0, so the
    // insert gives "2.10".
    out.insert(i, 1, '1');
    return out;
}

SimCamera::SimCamera(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {}

SimCamera::~SimCamera() {
    Stop();
}

bool SimCamera::Start() {
    if (impl_->running.load()) return false;
    return impl_->Start(true);
}

void SimCamera::Stop() {
    impl_->Stop();
}

uint16_t SimCamera::HttpPort() const {
    return impl_->httpPort.load();
}

uint16_t SimCamera::DiscoveryPort() const {
    return impl_->discoveryPort.load();
}

void SimCamera::Configure(const std::function<void(Config&)>& change) {
    // The callback runs with mu held, so it must not call GetStats, Parameter or anything else
    // that locks mu: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(impl_->mu);
    change(impl_->config);
}

Stats SimCamera::GetStats() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->stats;
}

std::string SimCamera::Parameter(const std::string& group, const std::string& name) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    for (const auto& [g, params] : impl_->config.Groups) {
        if (g != group) continue;
        for (const auto& [n, v] : params) {
            if (n == name) return v;
        }
    }
    return "";
}

bool SimCamera::WaitFor(const std::function<bool(const Stats&)>& pred, int ms) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The predicate is tested under mu, first at once and then after each notification from
    // UpdateStats, so it must read only the stats it is given.
    return impl_->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                   [&] { return pred(impl_->stats); });
}

std::vector<std::string> SimCamera::AnswerDiscovery(std::string_view datagram,
                                                    const std::string& source) {
    return impl_->AnswerDiscovery(datagram, source);
}

struct Fleet::Responder : DiscoveryResponder {};

Fleet::Fleet(std::vector<Config> cameras) {
    for (Config& c : cameras) cameras_.push_back(std::make_unique<SimCamera>(std::move(c)));
}

Fleet::~Fleet() {
    Stop();
}

bool Fleet::Start() {
    // Cameras by bind address, in order of first appearance.
    std::vector<std::pair<std::string, std::vector<SimCamera*>>> addresses;
    for (auto& camera : cameras_) {
        // A camera that is already running counts as a failure too, and Stop then ends the whole
        // fleet.
        if (camera->impl_->running.load() || !camera->impl_->Start(false)) {
            Stop();
            return false;
        }
        const std::string address = camera->impl_->Snapshot().BindAddress;
        auto it = std::find_if(addresses.begin(), addresses.end(),
                               [&](const auto& a) { return a.first == address; });
        if (it == addresses.end()) it = addresses.insert(it, {address, {}});
        it->second.push_back(camera.get());
    }
    for (const auto& [address, members] : addresses) {
        const Config first = members.front()->impl_->Snapshot();
        // One member with discovery on is enough for a responder. If all have it off now,
        // switching it on later through Configure brings none until the fleet starts again.
        if (std::none_of(members.begin(), members.end(),
                         [](SimCamera* m) { return m->impl_->Snapshot().DiscoveryEnabled; })) {
            continue;
        }
        auto responder = std::make_unique<Responder>();
        const char* what = "";
        if (!responder->Bind(address, first.DiscoveryPort, what)) {
            std::fprintf(stderr, "%s: %s: %s\n", first.LogName.c_str(), what, std::strerror(errno));
            Stop();
            return false;
        }
        std::vector<DiscoveryResponder::Member> answer;
        for (SimCamera* member : members) {
            member->impl_->discoveryPort.store(responder->Port());
            // The raw pointer stays valid because Stop ends the responders before the cameras, and
            // cameras_ owns the cameras until the fleet is destroyed.
            answer.push_back([member](std::string_view datagram, const std::string& from) {
                return member->AnswerDiscovery(datagram, from);
            });
        }
        responder->Start(std::move(answer));
        responders_.push_back(std::move(responder));
    }
    return true;
}

void Fleet::Stop() {
    // Responders first: they call into the cameras.
    for (auto& responder : responders_) responder->Stop();
    responders_.clear();
    for (auto& camera : cameras_) camera->Stop();
}

}  // namespace simcam
