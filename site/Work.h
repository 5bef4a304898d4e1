#pragma once
// The window's background work: a fleet run over some rows, and a discovery search. Each runs
// on a thread of its own and hands what it learns to the model (CameraModel::Post, PostFound);
// the window polls Done from its timer. Destroying one stops it and waits for its thread, which
// a stop ends at once in any wait.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Stop.h"
#include "workers/Fleet.h"
#include "workers/RateLimit.h"

namespace site {

class CameraModel;

class FleetRun {
  public:
    // rows[i] is the model row of targets[i]. rateBytes > 0: one limiter for every upload. The
    // user's proxy is checked first, as the command line does.
    FleetRun(CameraModel& model, fleet::Options options, std::vector<int> rows,
             std::vector<fleet::Target> targets, uint64_t rateBytes = 0);
    ~FleetRun();
    FleetRun(const FleetRun&) = delete;
    FleetRun& operator=(const FleetRun&) = delete;

    // As Ctrl-C in the command line: no camera starts, waits end, unfinished ones interrupted.
    void Stop() { stop_.RequestStop(); }
    bool Stopping() const { return stop_.StopRequested(); }
    bool Done() const { return done_.load(); }
    // Posts the records of cameras whose bytes or seconds move without a callback (uploading,
    // installing, verifying).
    void PostProgress();
    // Joins the thread and posts every record as the run left it.
    void Finish();
    const std::vector<int>& Rows() const { return rows_; }
    fleet::Action Command() const { return command_; }

  private:
    CameraModel& model_;
    std::vector<int> rows_;
    fleet::Action command_;
    StopSource stop_;
    std::unique_ptr<rate::Limiter> limiter_;
    // Made on the thread, once the proxy check (which may wait) is done; under lock_.
    std::mutex lock_;
    std::unique_ptr<fleet::Runner> runner_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class Search {
  public:
    // Every up, broadcast-capable interface, or where TARNWICK_DISCOVERY_TARGET aims (as
    // tarnwick-cli discover). Found cameras go to the model as they come.
    explicit Search(CameraModel& model);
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
