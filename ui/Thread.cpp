#include "ui/Thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Every thread created in the process. Worker objects are never destroyed; this registry keeps
// them reachable to the end (and lets the exit wait for them). Never freed, so that it outlives
// static destruction while workers may still run.
struct Registry {
    std::mutex mutex;
    std::condition_variable finished;
    std::vector<TThread*> threads;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// One Synchronize call waiting for the UI thread.
enum class StepState { Queued, Running, Done, Dropped };
struct Step {
    const std::function<void()>* method = nullptr;
    StepState state = StepState::Queued;
    std::exception_ptr error;
};

// Steps queued for the UI thread. The queue, the step states and `closed` are guarded by one
// mutex, so that a step is either run before CloseSynchronize or never.
struct SyncQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Step>> steps;
    bool closed = false;
};

SyncQueue& TheSyncQueue() {
    static SyncQueue* queue = new SyncQueue;
    return *queue;
}

// The TThread whose Execute runs on this thread; nullptr on the UI thread and other threads.
thread_local TThread* currentWorker = nullptr;

// On the UI thread: runs every queued step.
void RunQueuedSteps() {
    SyncQueue& q = TheSyncQueue();
    for (;;) {
        std::shared_ptr<Step> step;
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            if (q.steps.empty()) return;
            step = std::move(q.steps.front());
            q.steps.pop_front();
            if (q.closed || step->state != StepState::Queued) continue;
            step->state = StepState::Running;
        }
        try {
            (*step->method)();
        } catch (...) {
            // Raised again in the waiting worker, where it belongs.
            step->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(q.mutex);
            step->state = StepState::Done;
        }
        q.changed.notify_all();
    }
}

// Workers wake the UI thread through an eventfd watched by the application's event loop: no Qt
// object crosses threads, so the hand-over is ordered by the queue's mutex alone (and visible as
// such to ThreadSanitizer).
std::atomic<int> wakeupFd{-1};

// On the UI thread, from the application object's constructor.
void InstallWakeup() {
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // one per process, kept open
    if (fd < 0) return;
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        uint64_t count = 0;
        while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
        }
        RunQueuedSteps();
    });
    wakeupFd.store(fd);
}

void WakeUiThread(QCoreApplication* app) {
    const int fd = wakeupFd.load();
    if (fd < 0) {
        // No wake-up channel (eventfd failed): a queued call does the same.
        QMetaObject::invokeMethod(app, &RunQueuedSteps, Qt::QueuedConnection);
        return;
    }
    const uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool OnUiThread(QCoreApplication* app) {
    if (currentWorker != nullptr) return false;
    return QThread::currentThread() == app->thread();
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallWakeup)

struct TThread::Impl {
    bool started = false;               // Start ran; guarded by the registry's mutex
    std::atomic<bool> finished{false};  // Execute has returned
    std::exception_ptr fatal;           // what escaped Execute, if anything
};

TThread::TThread(bool CreateSuspended)
    : impl_(std::make_unique<Impl>()), createSuspended_(CreateSuspended) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.threads.push_back(this);
}

TThread::~TThread() {
    Registry& r = TheRegistry();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        // Once `finished` is set the thread no longer touches this object. Destroyed from its
        // own Execute, there is nothing to wait for.
        if (currentWorker == this) {
            currentWorker = nullptr;  // tells the thread that its object is gone
        } else {
            r.finished.wait(lock, [&] { return !impl_->started || impl_->finished.load(); });
        }
        r.threads.erase(std::remove(r.threads.begin(), r.threads.end(), this), r.threads.end());
    }
    r.finished.notify_all();
}

void TThread::AfterConstruction() {
    if (!createSuspended_) Start();
}

void TThread::Start() {
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (impl_->started) return;
        impl_->started = true;
    }
    // Detached: worker objects are never destroyed, so nobody would join it; `finished` and the
    // registry take the place of a join.
    std::thread([this] {
        currentWorker = this;
        std::exception_ptr fatal;
        try {
            Execute();
        } catch (...) {
            fatal = std::current_exception();
        }
        if (currentWorker == nullptr) return;  // Execute destroyed its own object
        impl_->fatal = fatal;
        Registry& r = TheRegistry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            impl_->finished.store(true);
        }
        r.finished.notify_all();
    }).detach();
}

bool TThread::Finished() const {
    return impl_->finished.load();
}

void TThread::Synchronize(const std::function<void()>& method) {
    SyncQueue& q = TheSyncQueue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.closed) return;
    }
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || OnUiThread(app)) {
        method();
        return;
    }
    auto step = std::make_shared<Step>();
    step->method = &method;
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        if (q.closed) return;
        q.steps.push_back(step);
    }
    WakeUiThread(app);
    {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.changed.wait(lock, [&] {
            return step->state == StepState::Done ||
                   (q.closed && step->state != StepState::Running);
        });
        if (step->state != StepState::Done) {
            step->state = StepState::Dropped;
            return;
        }
    }
    if (step->error) std::rethrow_exception(step->error);
}

void TThread::CheckSynchronize() {
    QCoreApplication* app = QCoreApplication::instance();
    if (app != nullptr && OnUiThread(app)) RunQueuedSteps();
}

void TThread::CloseSynchronize() {
    SyncQueue& q = TheSyncQueue();
    {
        std::lock_guard<std::mutex> lock(q.mutex);
        q.closed = true;
        for (auto& step : q.steps) {
            if (step->state == StepState::Queued) step->state = StepState::Dropped;
        }
        q.steps.clear();
    }
    q.changed.notify_all();
}

void TThread::OpenSynchronize() {
    SyncQueue& q = TheSyncQueue();
    std::lock_guard<std::mutex> lock(q.mutex);
    q.closed = false;
}

bool TThread::WaitForAllFinished(unsigned ms) {
    Registry& r = TheRegistry();
    std::unique_lock<std::mutex> lock(r.mutex);
    return r.finished.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return std::all_of(r.threads.begin(), r.threads.end(), [](TThread* t) {
            return !t->impl_->started || t->impl_->finished.load();
        });
    });
}
