#pragma once
// HTTP Digest access authentication, client side (RFC 7616, with RFC 2069's answer when a
// challenge offers no qop): the challenge parser, the response computation, and a camera's
// session that keeps the scheme its challenge chose, the learned challenge and its nonce's
// uses, so that a request (the firmware upload above all) can be authorized without a round
// trip of its own.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace camera {

// How a client sends its credentials. Basic: always Basic (the window). Auto: nothing until the
// camera challenges, then Digest when it offers Digest, Basic when it offers Basic and no
// Digest. Digest: never Basic; a request before the first challenge goes without credentials.
enum class AuthMode { Basic, Auto, Digest };

enum class DigestAlgorithm { Md5, Sha256, Sha512_256 };

struct DigestChallenge {
    std::string Realm;
    std::string Nonce;
    std::string Opaque;  // sent back as it came
    bool HasOpaque = false;
    DigestAlgorithm Algorithm = DigestAlgorithm::Md5;
    bool Session = false;  // "-sess": the first hash also covers the nonce and cnonce
    bool Known = true;     // false: an algorithm this client does not compute
    bool HasQop = false;   // false: RFC 2069's answer
    bool QopAuth = false;  // the qop list offers "auth"
    bool Stale = false;
    bool UserHash = false;
};

// The Digest challenges in one WWW-Authenticate field value, which may hold several challenges
// of any scheme: names in any case, quoted strings with their escapes, unknown parameters and
// other schemes (token68 forms included) skipped. A challenge without a nonce (or an empty one), or
// with a control character in a value it would have sent back, is left out.
std::vector<DigestChallenge> ParseDigestChallenges(std::string_view value);
// Those of every WWW-Authenticate field of an answer head, in order.
std::vector<DigestChallenge> DigestChallengesIn(std::string_view head);

// Which schemes the WWW-Authenticate fields of an answer head name, usable or not.
struct AuthOffer {
    bool Basic = false;
    bool Digest = false;
};
AuthOffer AuthOfferIn(std::string_view head);

// The hash text (lower-case hex) of the response for these inputs; nc is the 8-digit count,
// qop "auth" or empty (RFC 2069). Empty when the algorithm is not known.
// bytes as lower-case hex digits without separators, as Digest hashes and the journal's
// package hashes are written; empty when it cannot be written.
std::string LowerHex(const unsigned char* bytes, size_t length);

std::string DigestResponse(const DigestChallenge& challenge, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nc, std::string_view cnonce);

// One camera's authentication state, for as long as the run lasts: the scheme its challenge
// chose and, for Digest, the learned challenge and its nonce count. Shared by the camera's
// clients (safe from several threads).
class DigestSession {
  public:
    enum class Learned {
        None,   // nothing usable in the answer, or nothing new
        Fresh,  // a challenge taken (the first, or a new one after a refusal), or Basic chosen
        Stale,  // the camera renewed the nonce of the challenge in use: retry as it is
    };
    // Takes the best usable challenge of a 401 answer's head: SHA-512-256, SHA-256, then MD5,
    // one with qop=auth before one without. The nonce count starts again. With basicAllowed,
    // an answer that offers Basic and no Digest at all chooses Basic (Fresh the first time;
    // None once Basic was chosen, or after a Digest challenge was learned: never a downgrade).
    Learned Learn(std::string_view head, bool basicAllowed = false);
    // A Digest challenge was learned.
    bool Known() const;
    // Basic was chosen (and no Digest challenge learned since).
    bool BasicChosen() const;
    // The whole field line, "Authorization: Digest ...\r\n", for one request, counting one use
    // of the nonce; none before a challenge was learned, or when user or uri holds a control
    // character.
    std::optional<std::string> Authorization(std::string_view method, std::string_view uri,
                                             std::string_view user, std::string_view password);
    // For tests: a fixed cnonce instead of random ones.
    void SetCnonceForTest(std::string cnonce);

  private:
    mutable std::mutex mu_;
    std::optional<DigestChallenge> challenge_;
    bool basic_ = false;
    uint32_t nc_ = 0;
    std::string fixedCnonce_;
};

}  // namespace camera
