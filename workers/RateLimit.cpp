#include "workers/RateLimit.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace rate {
namespace {

// The longest a waiting taker goes without looking at its stop request.
constexpr uint32_t kStopCheckMs = 50;

}  // namespace

Limiter::Limiter(uint64_t bytesPerSecond, platform::Clock* clock)
    : rate_(std::max<uint64_t>(bytesPerSecond, 1)),
      // A tenth of a second: over any second the bytes let through stay within a tenth of
      // the rate, while a short stall of one sender does not cost the others their pace.
      burst_(std::max<uint64_t>(rate_ / 10, 1)),
      clock_(clock),
      tokens_(static_cast<double>(burst_)),
      last_(Now()) {}

uint32_t Limiter::Now() const {
    return clock_ != nullptr ? clock_->TickCount() : platform::GetTickCount();
}

void Limiter::Pause(uint32_t ms) const {
    if (clock_ != nullptr) {
        clock_->Sleep(ms);
    } else {
        platform::Sleep(ms);
    }
}

void Limiter::Refill() {
    const uint32_t now = Now();
    const uint32_t elapsed = now - last_;  // the tick count wraps; the difference does not
    last_ = now;
    tokens_ = std::min(static_cast<double>(burst_),
                       tokens_ + static_cast<double>(elapsed) * static_cast<double>(rate_) / 1000);
}

bool Limiter::Acquire(uint64_t bytes, const std::function<bool()>& stop) {
    const auto stopped = [&] { return stop && stop(); };
    if (stopped()) return false;
    if (bytes == 0) return true;
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    for (;;) {
        if (stopped()) {
            queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
            turn_.notify_all();
            return false;
        }
        if (queue_.front() != ticket) {
            // Real time: a stop request comes without a signal, so it is looked at now and then.
            turn_.wait_for(lock, std::chrono::milliseconds(kStopCheckMs));
            continue;
        }
        // Only the head of the queue waits on the clock, so that a fake clock moves by exactly
        // the waits the rate asks for.
        Refill();
        // A piece larger than a burst goes once a whole burst is saved up, and leaves a debt
        // that the next pieces wait out.
        const double need = static_cast<double>(std::min(bytes, burst_));
        if (tokens_ >= need) {
            tokens_ -= static_cast<double>(bytes);
            queue_.pop_front();
            turn_.notify_all();
            return true;
        }
        const double ms = std::ceil((need - tokens_) * 1000 / static_cast<double>(rate_));
        const uint32_t pause = static_cast<uint32_t>(std::clamp(ms, 1.0, double{kStopCheckMs}));
        lock.unlock();
        Pause(pause);
        lock.lock();
    }
}

}  // namespace rate
