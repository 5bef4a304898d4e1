#pragma once
// The window's background work: a fleet run over some rows, and a discovery search. Each runs
// on a thread of its own and hands what it learns to the model (CameraModel::Post, PostFound);
// the window polls Done from its timer. Destroying one stops it and waits for its thread, which
// a stop ends at once in any wait.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/Stop.h"
#include "plan/Plan.h"
#include "workers/Record.h"

namespace site {

class CameraModel;

class FleetRun {
  public:
    // rows[i] is the model row of the run's camera i. Starts the run at once: the user's proxy
    // checked first, each name looked up once, as the command line does.
    FleetRun(CameraModel& model, std::unique_ptr<plan::Run> run, std::vector<int> rows);
    ~FleetRun();
    FleetRun(const FleetRun&) = delete;
    FleetRun& operator=(const FleetRun&) = delete;

    // As Ctrl-C in the command line: no camera starts, waits end, unfinished ones interrupted.
    void Stop() { run_->Stop(); }
    bool Stopping() const { return run_->Stopping(); }
    bool Done() const { return run_->Done(); }
    // Posts the records of cameras whose bytes or seconds move without a callback (uploading,
    // installing, verifying).
    void PostProgress();
    // Joins the thread and posts every record as the run left it.
    void Finish();
    const std::vector<int>& Rows() const { return rows_; }
    fleet::Action Command() const { return run_->Command(); }
    // Why the journal could not be written (after Finish); empty while it could.
    std::string JournalError() const { return run_->JournalError(); }
    // Why the run was refused once the cameras' products were read, in the window's words
    // (after Finish); empty when it was not.
    std::string Refused() const;
    // What the run as a whole does while cameras wait (None when nothing).
    fleet::Notice LastNotice() const { return run_->LastNotice(); }

  private:
    CameraModel& model_;
    std::unique_ptr<plan::Run> run_;
    std::vector<int> rows_;
};

class Search {
  public:
    // Every up, broadcast-capable interface, or where target (ADDR[:PORT]) aims, as
    // tarnwick-cli discover --target; an empty target takes TARNWICK_DISCOVERY_TARGET's. Found
    // cameras go to the model as they come.
    explicit Search(CameraModel& model, const std::string& target = {});
    ~Search();
    Search(const Search&) = delete;
    Search& operator=(const Search&) = delete;

    void Stop() { stop_.RequestStop(); }
    bool Done() const { return done_.load(); }
    // Joins the thread; the cameras found (each once) or why nothing was searched.
    size_t Finish();
    const std::string& Problem() const { return problem_; }

  private:
    CameraModel& model_;
    StopSource stop_;
    std::atomic<bool> done_{false};
    std::atomic<size_t> found_{0};
    std::string problem_;  // written by the thread before done_
    std::thread thread_;
};

}  // namespace site
