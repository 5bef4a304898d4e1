#pragma once
// The loop both workers share: the thread idles until the UI thread arms a job, runs it, and
// ends once Shutdown asks it to.
#include <atomic>
#include <cstdint>

#include "app/WorkerState.h"
#include "net/Stop.h"
#include "ui/Thread.h"

class TWorkerThread : public TThread {
  public:
    using TThread::TThread;

    // Asks the loop to end and waits at most 50 pauses of 5 ms for it, whether or not it has
    // ended by then. Does nothing while the loop has not begun. Stops the job: its network waits
    // and pauses end at once.
    void Shutdown();

    // Shared with the UI thread without a lock, each read and written whole.
    std::atomic<int32_t> State{wsStopped};
    std::atomic<bool> QuitRequested{false};
    std::atomic<bool> Idle{true};
    // Requested by Shutdown; its token goes to every job the loop runs.
    StopSource Stop;

  protected:
    // The thread body's loop: wsIdle at the top of every pass, 100 ms sleeps while Idle, one
    // RunJob in wsBusy when armed; wsStopped once QuitRequested ends it.
    void RunLoop();
    // One job. It sets Idle again when it is over.
    virtual void RunJob() = 0;
};
