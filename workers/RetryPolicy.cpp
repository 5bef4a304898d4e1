/*
 * Decides whether a failed update is tried again, from its delivery, HTTP status and reason, and
 * computes the pause before that try.
 */
#include "workers/RetryPolicy.h"

#include <algorithm>

#include "workers/UpdateJob.h"

namespace fleet {

bool MayRetry(const update::Result& result) {
    return !result.Delivered && result.HttpStatus == 0 && Retryable(result.Reason);
}

bool Retryable(Reason reason) {
    for (const RetryRule& rule : kRetryRules) {
        if (reason == rule.Why) return rule.Retry;
    }
    return false;
}

bool Lasting(camera::TlsFault fault) {
    return fault == camera::TlsFault::CertificateChanged ||
           fault == camera::TlsFault::CertificateNotTrusted;
}

uint32_t RetryDelay(uint32_t baseMs, int attempt, double jitter) {
    uint64_t delay = baseMs;
    // Base 1000 at attempt 3 doubles twice to 4000, which jitter then scales to between 2000 and
    // 4000. Stopping at the cap bounds the doubling for large attempts.
    for (int i = 1; i < attempt && delay < kRetryDelayCapMs; ++i) delay *= 2;
    delay = std::min<uint64_t>(delay, kRetryDelayCapMs);
    jitter = std::clamp(jitter, 0.0, 1.0);
    return static_cast<uint32_t>(static_cast<double>(delay) * (0.5 + jitter / 2));
}

}  // namespace fleet
