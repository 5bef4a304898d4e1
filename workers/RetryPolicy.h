#pragma once
// Which failures of a camera's update are tried again, and the pause before each try.
#include <cstdint>

#include "camera/Answer.h"
#include "workers/Reason.h"

namespace update {
struct Result;
}

namespace fleet {

// Whether a failed upload may be tried again: only while the camera cannot have the whole
// package (nothing of it went out, or the connection broke before the camera had the last byte)
// and did not answer it; a missing or late answer after the whole body is never retried. Among
// those, Retryable leaves out the failures no other try mends (the package cannot be read, is
// too large, a stop cut the body short, the certificate itself was refused).
bool MayRetry(const update::Result& result);
struct RetryRule {
    Reason Why;  // the update job's reason
    bool Retry;
};
inline constexpr RetryRule kRetryRules[] = {
    {Reason::PackageUnreadable, false},
    {Reason::PackageTooLarge, false},
    {Reason::ConnectFailed, true},
    {Reason::TlsFailed, true},
    {Reason::ProxyFailed, true},
    {Reason::CertificateChanged, false},
    {Reason::CertificateNotTrusted, false},
    {Reason::SendFailed, true},
    {Reason::SizeUnmatched, false},
    {Reason::AnswerTimeout, true},
    {Reason::AnswerRefused, false},
    {Reason::PollTimeout, false},
    {Reason::PollFailed, false},
    {Reason::InstallFailed, false},
    {Reason::Ok, false},
};
// Any reason not in the table is not tried again.
bool Retryable(Reason reason);
// A TLS refusal that no retry changes: the certificate itself was refused (changed, unknown,
// not verified, not the pinned one), not a handshake or a proxy that failed.
bool Lasting(camera::TlsFault fault);

// The pause before try number attempt + 1 (attempt >= 1): base doubled per try, at most
// kRetryDelayCapMs, then scaled by jitter (0..1) into its upper half, so that cameras refused
// together do not come back together.
inline constexpr uint32_t kRetryDelayCapMs = 60000;
uint32_t RetryDelay(uint32_t baseMs, int attempt, double jitter);

}  // namespace fleet
