#pragma once
// Why a camera's work ended as it did: one code per kind of outcome, decided where the outcome
// is made (from the camera's and the connection's result codes), carried by the update job's
// result, the fleet's record, the reports and the journal. Decisions (retries, counts, colours)
// are made by it, never by a message's wording, so that a message can be reworded freely.
#include <optional>
#include <string_view>
#include <vector>

#include "camera/Answer.h"

namespace fleet {

enum class Reason {
    None,  // no outcome yet
    Ok,    // success: updated, read, reset ordered
    // The connection and the answer.
    ConnectFailed,
    SendFailed,
    AnswerTimeout,
    AnswerRefused,  // the upload's answer was an error
    BadAnswer,      // an answer that could not be used
    AdminCredentials,
    MakerCredentials,
    // TLS and the proxy.
    CertificateChanged,
    CertificateNotTrusted,
    TlsFailed,
    ProxyFailed,
    // The package and its installation.
    PackageUnreadable,
    PackageTooLarge,
    SizeUnmatched,
    InstallFailed,
    PollFailed,   // the completion status could not be read
    PollTimeout,  // the camera did not report its outcome in time
    // The checks after the restart.
    VersionUnchanged,
    VersionUnexpected,
    NotBack,
    // Reading and resetting.
    InfoReadFailed,  // the camera's answer lacks a usable Brand, ProdNbr or ProdBuild
    ResetFailed,
    // Not worked on.
    SameCamera,
    OtherProduct,
    AlreadyCurrent,
    LookupFailed,
    Halted,
    CanaryFailed,
    JournalFailed,
    DoneEarlier,
    // Cut short by a stop.
    InterruptedBeforeStart,
    InterruptedBeforeBytes,
    InterruptedMayHave,
    InterruptedInstalled,  // installed; stopped before the camera came back
    NoOutcome,             // a report from a journal whose camera has no outcome entry
    WouldUpdate,           // a dry run: the update would send the camera its package
    NoPackage,             // the catalog has no package for the camera's product and version
    PackageChanged,        // the package's bytes are not those whose hash was checked
    MixedProducts,         // one package for cameras of several products: the run was refused
    WaveFailed,            // not started: an earlier wave of the rollout failed
    GoneAfterBake,         // updated, but it did not answer when read after its wave's bake
    Reverted,              // updated, but after its wave's bake it runs another version
    Paused,                // not started: the run paused after its first wave
    // Stopped after the camera took the whole package, before it told its outcome.
    InterruptedInstalling,
};

// The stable lowercase word of a reason (snake_case); "" for None, "ok" for Ok.
const char* ReasonWord(Reason reason);
// The reason of a word from ReasonWord ("" is None); nothing for any other text.
std::optional<Reason> ReasonFromWord(std::string_view word);
// Every reason, in the order declared.
std::vector<Reason> AllReasons();

// The reason of a failed transaction (a TQueryResult other than qrOk): the TLS fault when there
// is one, else the result's.
Reason TransactionReason(int queryResult, camera::TlsFault fault);
// The reason of a TLS fault; None for none.
Reason TlsReason(camera::TlsFault fault);

}  // namespace fleet
