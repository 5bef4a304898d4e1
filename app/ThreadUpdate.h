#pragma once
// TThreadUpdate: uploads a firmware package to the camera and follows the upgrade until the
// camera reports its outcome.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/WorkerThread.h"

class TThreadUpdate : public TWorkerThread {
  public:
    explicit TThreadUpdate(bool CreateSuspended);
    ~TThreadUpdate() override;

    void StartUpdate();
    void ShowUpdateStatus();
    void EnableCommands();

    int32_t Progress = 0;
    char StatusText[260] = {};

    // The armed job's package path: the text of Edit_File when StartUpdate ran.
    std::string PackagePath;
    // Called on the UI thread with every text ShowUpdateStatus puts in the status bar (tests
    // and the benchmark watch the job through it). Set it while the worker is idle.
    std::function<void(const char* text)> OnStatusShown;

    // Shows "FW Update process <progress>" (called from the job with each new number).
    void ShowProgress(int32_t progress);

  protected:
    void Execute() override;
    // One job, run by the update job of workers/; then the end-of-job steps.
    void RunJob() override;

  private:
    void EndJob();
    // Puts text in StatusText as the job's message, shown by EndJob.
    void SetMessage(const char* text);
};
