/*
 * Ties each reason to the fixed word that stands for it in reports and journals, and works out the
 * reason for a failed exchange with a camera. One constant table serves the lookup in both
 * directions and the full list, so a single new row makes a reason writable, readable and listed.
 * The two functions that choose a reason do not use the table: one translates a TLS fault, and the
 * other asks it first before looking at the query's result code. Nothing here changes state, so
 * calls need no order and no lock.
 */
#include "workers/Reason.h"

namespace fleet {
namespace {

struct Word {
    // Unique among the rows, as is the text: both lookups stop at the first match, so a second row
    // with the same value would never be reached.
    Reason Code;
    // Points to a string literal, which lives as long as the program, so ReasonWord can hand it
    // out without a copy.
    const char* Text;
};

// The words are written into reports and journals: never change one, only add.
constexpr Word kWords[] = {
    {Reason::None, ""},
    {Reason::Ok, "ok"},
    {Reason::ConnectFailed, "connect_failed"},
    {Reason::SendFailed, "send_failed"},
    {Reason::AnswerTimeout, "answer_timeout"},
    {Reason::AnswerRefused, "answer_refused"},
    {Reason::BadAnswer, "bad_answer"},
    {Reason::AdminCredentials, "wrong_admin_credentials"},
    {Reason::MakerCredentials, "wrong_maker_credentials"},
    {Reason::CertificateChanged, "certificate_changed"},
    {Reason::CertificateNotTrusted, "certificate_not_trusted"},
    {Reason::TlsFailed, "tls_failed"},
    {Reason::ProxyFailed, "proxy_failed"},
    {Reason::PackageUnreadable, "package_unreadable"},
    {Reason::PackageTooLarge, "package_too_large"},
    {Reason::SizeUnmatched, "size_unmatched"},
    {Reason::InstallFailed, "install_failed"},
    {Reason::PollFailed, "poll_failed"},
    {Reason::PollTimeout, "poll_timeout"},
    {Reason::VersionUnchanged, "version_unchanged"},
    {Reason::VersionUnexpected, "version_unexpected"},
    {Reason::NotBack, "not_back"},
    {Reason::InfoReadFailed, "info_read_failed"},
    {Reason::ResetFailed, "reset_failed"},
    {Reason::SameCamera, "same_camera"},
    {Reason::OtherProduct, "other_product"},
    {Reason::AlreadyCurrent, "already_current"},
    {Reason::LookupFailed, "lookup_failed"},
    {Reason::Halted, "halted"},
    {Reason::CanaryFailed, "canary_failed"},
    {Reason::JournalFailed, "journal_failed"},
    {Reason::DoneEarlier, "done_earlier"},
    {Reason::InterruptedBeforeStart, "interrupted_before_start"},
    {Reason::InterruptedBeforeBytes, "interrupted_before_bytes"},
    {Reason::InterruptedMayHave, "interrupted_may_have"},
    {Reason::InterruptedInstalled, "interrupted_installed"},
    {Reason::NoOutcome, "no_outcome"},
    {Reason::WouldUpdate, "would_update"},
    {Reason::NoPackage, "no_package"},
    {Reason::PackageChanged, "package_changed"},
    {Reason::MixedProducts, "mixed_products"},
    {Reason::WaveFailed, "wave_failed"},
    {Reason::GoneAfterBake, "gone_after_bake"},
    {Reason::Reverted, "reverted"},
    {Reason::Paused, "paused"},
    {Reason::InterruptedInstalling, "interrupted_installing"},
};

}  // namespace

const char* ReasonWord(Reason reason) {
    for (const Word& w : kWords) {
        if (w.Code == reason) return w.Text;
    }
    // A value without a row gives the same empty word as Reason::None, and reads back as None.
    return "";
}

// The match is exact, case included: "ok" gives Reason::Ok, "OK" gives nullopt. Empty text matches
// the first row and gives Reason::None, so nullopt means an unknown word, not a lacking one.
std::optional<Reason> ReasonFromWord(std::string_view word) {
    for (const Word& w : kWords) {
        if (word == w.Text) return w.Code;
    }
    return std::nullopt;
}

// In table order, with Reason::None and its empty word first.
std::vector<Reason> AllReasons() {
    std::vector<Reason> all;
    for (const Word& w : kWords) all.push_back(w.Code);
    return all;
}

// The switch has no default, so a compiler that checks enum switches can point out a fault added
// without a case.
Reason TlsReason(camera::TlsFault fault) {
    switch (fault) {
        case camera::TlsFault::None:
            return Reason::None;
        case camera::TlsFault::Proxy:
            return Reason::ProxyFailed;
        case camera::TlsFault::Handshake:
            return Reason::TlsFailed;
        case camera::TlsFault::CertificateChanged:
            return Reason::CertificateChanged;
        case camera::TlsFault::CertificateNotTrusted:
            return Reason::CertificateNotTrusted;
    }
    return Reason::None;
}

// A TLS fault outranks the result code, being the more exact cause: qrConnectFailed with
// TlsFault::Proxy gives ProxyFailed, not ConnectFailed. Without a fault the answer is never None,
// whatever the code, so this is for a query that has already failed.
Reason TransactionReason(int queryResult, camera::TlsFault fault) {
    if (fault != camera::TlsFault::None) return TlsReason(fault);
    switch (queryResult) {
        case qrConnectFailed:
            return Reason::ConnectFailed;
        case qrNoResponse:
            return Reason::AnswerTimeout;
        case qrBadResponse:
            return Reason::BadAnswer;
        default:
            // Not sent, or not asked at all.
            return Reason::SendFailed;
    }
}

}  // namespace fleet
