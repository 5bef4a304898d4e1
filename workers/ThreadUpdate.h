#pragma once
// TThreadUpdate: uploads a firmware package to the camera and follows the upgrade until the
// camera reports its outcome.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "workers/WorkerThread.h"

class TWSocket;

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

  protected:
    void Execute() override;
    // One job: the upload, the polling when the camera accepted it, the end-of-job steps.
    void RunJob() override;

  private:
    static constexpr int BufferSize = 1024;
    static constexpr size_t ReadBlock = 64 * 1024;

    bool Upload();
    void Poll();
    void EndJob();
    // Puts text in StatusText as the job's message, shown by EndJob.
    void SetMessage(const char* text);
    // Shows "FW Update process <Progress>" unless this job has just shown that number.
    void ShowProgress();

    TWSocket* socket_ = nullptr;
    int file_ = -1;
    char buffer_[BufferSize] = {};
    char block_[ReadBlock] = {};
    int32_t shownProgress_ = -1;  // the number of the last progress text shown in this job
};
