#pragma once
// TThreadUpdate: uploads a firmware package to the camera and follows the upgrade until the
// camera reports its outcome.
#include <atomic>
#include <cstdint>

#include "platform/Thread.h"
#include "workers/WorkerState.h"

class TWSocket;

class TThreadUpdate : public TThread {
public:
    explicit TThreadUpdate(bool CreateSuspended);
    ~TThreadUpdate() override;

    void StartUpdate();
    void Shutdown();
    void ShowUpdateStatus();
    void EnableCommands();

    std::atomic<int32_t> State{wsStopped};
    std::atomic<bool> QuitRequested{false};
    std::atomic<bool> Idle{true};
    int32_t Progress = 0;
    char StatusText[260] = {};

protected:
    void Execute() override;
};
