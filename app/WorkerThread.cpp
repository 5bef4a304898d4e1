#include "app/WorkerThread.h"

#include "platform/Clock.h"

namespace {

constexpr uint32_t IdlePauseMs = 100;
constexpr int ShutdownPauses = 50;
constexpr uint32_t ShutdownPauseMs = 5;

}  // namespace

void TWorkerThread::Shutdown() {
    if (State.load() == wsStopped) return;
    QuitRequested.store(true);
    Stop.RequestStop();
    for (int i = 0; i < ShutdownPauses && State.load() != wsStopped; ++i) {
        // The woken job ends with steps on this thread (its last message, the buttons): run
        // them here, or it would wait for them until this wait is over.
        TThread::CheckSynchronize();
        platform::Sleep(ShutdownPauseMs);
    }
}

void TWorkerThread::RunLoop() {
    while (!QuitRequested.load()) {
        State.store(wsIdle);
        if (Idle.load()) {
            platform::Sleep(IdlePauseMs);
            continue;
        }
        State.store(wsBusy);
        RunJob();
    }
    State.store(wsStopped);
}
