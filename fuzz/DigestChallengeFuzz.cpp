// A 401 answer's head as the Digest client takes it: the challenges of every WWW-Authenticate
// field and the schemes named, the session's choice, and the Authorization line it then writes.
// Every challenge has a nonce; the line is one field line, ended by its only CR LF, never holding
// the password; and the parse is the same on a second run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "camera/Digest.h"
#include "fuzz/Check.h"

constexpr const char* kPassword = "\x01pw\x02";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const auto challenges = camera::DigestChallengesIn(head);
    for (const auto& c : challenges) FUZZ_CHECK(!c.Nonce.empty());
    FUZZ_CHECK(camera::DigestChallengesIn(head).size() == challenges.size());

    camera::DigestSession session;
    const auto learned = session.Learn(head);
    FUZZ_CHECK((learned == camera::DigestSession::Learned::None) != session.Known());
    // Only a session that had a challenge can call a new one stale.
    FUZZ_CHECK(learned != camera::DigestSession::Learned::Stale);
    const auto line =
        session.Authorization("GET", "/cgi/admin/param.cgi?action=list", "admin", kPassword);
    FUZZ_CHECK(line.has_value() == session.Known());
    if (line) {
        FUZZ_CHECK(line->rfind("Authorization: Digest username=\"", 0) == 0);
        FUZZ_CHECK(line->size() >= 2 && line->compare(line->size() - 2, 2, "\r\n") == 0);
        FUZZ_CHECK(line->find_first_of("\r\n") == line->size() - 2);
        // No value sent back holds a control character: so the password cannot be there.
        FUZZ_CHECK(line->find(kPassword) == std::string::npos);
        // A second request is authorized as well, with the next count.
        FUZZ_CHECK(session.Authorization("GET", "/x", "admin", kPassword).has_value());
    }

    // With Basic allowed: Basic chosen only when the answer names Basic and no Digest, and
    // then no Digest challenge learned.
    const camera::AuthOffer offer = camera::AuthOfferIn(head);
    FUZZ_CHECK(offer.Digest || challenges.empty());
    camera::DigestSession chooser;
    chooser.Learn(head, true);
    FUZZ_CHECK(chooser.BasicChosen() == (offer.Basic && !offer.Digest));
    FUZZ_CHECK(!(chooser.BasicChosen() && chooser.Known()));
    FUZZ_CHECK(chooser.Known() == session.Known());
    return 0;
}
