/*
 * Feeds the window's camera rows from background threads. A FleetRun passes each record its run
 * reports to the model row at the same index in rows_, and adds polled snapshots between those
 * callbacks. A Search sends a discovery request from its own thread, drops repeated replies and
 * posts new cameras. Both end with Finish; Search sets problem_ before done_, so read it once Done
 * holds.
 */
#include "site/Work.h"

#include <cstdlib>
#include <set>
#include <utility>

#include "site/CameraModel.h"
#include "site/UpdateDialog.h"
#include "workers/Discovery.h"

namespace site {

FleetRun::FleetRun(CameraModel& model, std::unique_ptr<plan::Run> run, std::vector<int> rows)
    : model_(model), run_(std::move(run)), rows_(std::move(rows)) {
    run_->Start(
        [this](size_t index, const fleet::Record& record) {
            // The index counts the run's cameras, not the model's rows: with rows 4 and 7, index 1
            // posts to row 7.
            if (index < rows_.size()) model_.Post(rows_[index], record);
        },
        true);
}

FleetRun::~FleetRun() {
    // Stopped and joined before the rows it posts to go.
    run_.reset();
}

void FleetRun::PostProgress() {
    const std::vector<fleet::Record> records = run_->Snapshots();
    for (size_t i = 0; i < records.size() && i < rows_.size(); ++i) {
        const fleet::Stage stage = records[i].Phase;
        if (stage == fleet::Stage::Uploading || stage == fleet::Stage::Installing ||
            stage == fleet::Stage::Verifying)
            model_.Post(rows_[i], records[i]);
    }
}

std::string FleetRun::Refused() const {
    return run_->Refused(WindowNames());
}

void FleetRun::Finish() {
    const std::vector<fleet::Record> records = run_->Finish();
    // Here the stage is not filtered as it is in PostProgress, so rows whose last callback was
    // missed still end on their final record.
    for (size_t i = 0; i < records.size() && i < rows_.size(); ++i)
        model_.Post(rows_[i], records[i]);
}

Search::Search(CameraModel& model, const std::string& target) : model_(model) {
    std::string aim = target;
    std::string source = "The discovery target";
    if (aim.empty()) {
        const char* variable = std::getenv("TARNWICK_DISCOVERY_TARGET");
        if (variable != nullptr) aim = variable;
        source = "TARNWICK_DISCOVERY_TARGET";
    }
    // aim and source are captured by copy because the constructor returns while the thread still
    // uses them.
    thread_ = std::thread([this, aim, source] {
        std::vector<discovery::Outlet> outlets;
        if (!aim.empty()) {
            const std::optional<discovery::Outlet> aimed = plan::AimedOutlet(aim, source, problem_);
            if (!aimed) {
                done_.store(true);
                return;
            }
            outlets.push_back(*aimed);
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
                // One camera may answer through several outlets; the set keeps its host and port
                // from being counted or posted twice.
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
    // Asking for the stop first keeps the join from waiting out the whole search.
    Stop();
    if (thread_.joinable()) thread_.join();
}

size_t Search::Finish() {
    if (thread_.joinable()) thread_.join();
    return found_.load();
}

}  // namespace site
