#include "site/Work.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <set>
#include <utility>

#include "camera/Address.h"
#include "site/CameraModel.h"
#include "workers/Discovery.h"

namespace site {
namespace {

// As the command line: a camera named twice under different names is worked on once, and a
// name that does not resolve fails its own row.
void SettleNames(fleet::Runner& runner, const std::vector<std::optional<fleet::Settled>>& settled) {
    for (size_t i = 0; i < settled.size(); ++i) {
        if (settled[i]) runner.Settle(i, *settled[i]);
    }
}

}  // namespace

FleetRun::FleetRun(CameraModel& model, fleet::Options options, std::vector<int> rows,
                   std::vector<fleet::Target> targets, uint64_t rateBytes)
    : model_(model), rows_(std::move(rows)), command_(options.Command) {
    if (rateBytes > 0) {
        limiter_ = std::make_unique<rate::Limiter>(rateBytes);
        options.Limiter = limiter_.get();
    }
    thread_ = std::thread([this, options = std::move(options), targets = std::move(targets)] {
        fleet::Options settled = options;
        settled.Proxy = camera::DetectProxy(stop_.Token());
        // Each name looked up once, before the runner takes the targets with their addresses.
        std::vector<fleet::Target> named = targets;
        const std::vector<std::optional<fleet::Settled>> names =
            fleet::SettleByName(named, stop_.Token());
        fleet::Runner* runner = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            runner_ =
                std::make_unique<fleet::Runner>(std::move(settled), named, stop_.Token(),
                                                [this](size_t index, const fleet::Record& record) {
                                                    if (index < rows_.size())
                                                        model_.Post(rows_[index], record);
                                                });
            runner = runner_.get();
        }
        SettleNames(*runner, names);
        runner->Run();
        done_.store(true);
    });
}

FleetRun::~FleetRun() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void FleetRun::PostProgress() {
    std::vector<fleet::Record> records;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (runner_) records = runner_->Snapshots();
    }
    for (size_t i = 0; i < records.size() && i < rows_.size(); ++i) {
        const fleet::Stage stage = records[i].Phase;
        if (stage == fleet::Stage::Uploading || stage == fleet::Stage::Installing ||
            stage == fleet::Stage::Verifying)
            model_.Post(rows_[i], records[i]);
    }
}

void FleetRun::Finish() {
    if (thread_.joinable()) thread_.join();
    if (!runner_) return;
    const std::vector<fleet::Record> records = runner_->Snapshots();
    for (size_t i = 0; i < records.size() && i < rows_.size(); ++i)
        model_.Post(rows_[i], records[i]);
}

Search::Search(CameraModel& model) : model_(model) {
    thread_ = std::thread([this] {
        std::vector<discovery::Outlet> outlets;
        const char* aim = std::getenv("TARNWICK_DISCOVERY_TARGET");
        discovery::Outlet aimed;
        bool isAimed = false;
        if (aim != nullptr && aim[0] != '\0') {
            std::string host;
            uint16_t port = discovery::DefaultPort;
            if (!discovery::ParseTarget(aim, host, port)) {
                problem_ = std::string(
                               "TARNWICK_DISCOVERY_TARGET is not a dotted IPv4 address "
                               "with an optional :port: ") +
                           aim;
                done_.store(true);
                return;
            }
            inet_pton(AF_INET, host.c_str(), &aimed.Destination);
            aimed.Port = port;
            isAimed = true;
        }
        if (isAimed) {
            outlets.push_back(aimed);
        } else {
            std::vector<std::string> missing;
            outlets = discovery::InterfaceOutlets({}, discovery::DefaultPort, missing);
            if (outlets.empty()) {
                problem_ = "No up, broadcast-capable IPv4 interface to search";
                done_.store(true);
                return;
            }
        }
        uint32_t sequence = 0;
        uint8_t request[discovery::RequestSize];
        discovery::InitRequest(request);
        std::set<std::pair<std::string, uint16_t>> seen;
        const bool sent = discovery::Search(
            outlets, sequence, request, stop_.Token(),
            [&](const discovery::Reply& reply) {
                const fleet::Target t = discovery::ReplyTarget(reply, outlets);
                if (!seen.insert({t.Host, t.Port}).second) return;
                found_.fetch_add(1);
                model_.PostFound(t);
            },
            10000);
        if (!sent) problem_ = "The search request could not be sent";
        done_.store(true);
    });
}

Search::~Search() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

size_t Search::Finish() {
    if (thread_.joinable()) thread_.join();
    return found_.load();
}

}  // namespace site
