#pragma once
// TThread: a worker thread whose body is Execute, with Synchronize to run a step on the UI thread.
#include <atomic>
#include <functional>
#include <memory>

class TThread {
public:
    // The thread does not start in the base constructor (the derived part would not exist yet):
    // a derived constructor calls AfterConstruction() as its last step, which starts the thread
    // unless CreateSuspended was true.
    explicit TThread(bool CreateSuspended);
    // Waits for Execute to return. Destroy only a thread that has finished (or will): the derived
    // part is already gone when this runs.
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Runs method on the UI thread and returns once it has run. Called on the UI thread it runs
    // at once, and so it does when no application object exists. Once the UI has been closed
    // (CloseSynchronize), it returns without running. An exception thrown by method is raised
    // again here, in the calling thread.
    void Synchronize(const std::function<void()>& method);

    // Starts a thread that was created suspended; does nothing once started.
    void Start();
    // True once Execute has returned.
    bool Finished() const;

    // On the UI thread: runs the steps that workers wait on in Synchronize now, for a UI thread
    // that waits for a worker outside the event loop. Elsewhere it does nothing.
    static void CheckSynchronize();
    // After the message loop has ended: every Synchronize that waits returns at once without
    // running its step, and so does every later one, so that no worker touches a window that
    // is about to be destroyed. OpenSynchronize undoes it (a new window in the same process).
    static void CloseSynchronize();
    static void OpenSynchronize();
    // Waits up to ms milliseconds (real time) until every thread started so far has finished
    // Execute; true when all have. A thread that was never started does not count.
    static bool WaitForAllFinished(unsigned ms);

protected:
    virtual void Execute() = 0;
    void AfterConstruction();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool createSuspended_;
};
