/*
 * Reads the authentication challenges in a camera's answer head and builds the Authorization line
 * that answers a Digest one. ParseFields picks out the header fields, ParseChallenges splits each
 * into challenges with a Scanner, and Learn ranks them and keeps the best under the session's
 * mutex. Authorization then draws a client nonce, counts one use and has DigestResponse compute
 * the hash, so it gives nothing until Learn has taken a challenge. Parsing and hashing hold no
 * shared state; the session's members are read and written under its lock.
 */
#include "camera/Digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>

namespace camera {
namespace {

// Plain ranges keep the test free of the locale, which isalnum follows. '=', ',' and '"' are left
// out, and that is what ends a token at a parameter's equals sign.
bool IsTchar(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken68(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z')) return true;
    return std::string_view("-._~+/").find(c) != std::string_view::npos;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// A cursor over text it does not own: the text must outlive the scanner and the views Token
// returns. Peek gives a zero character at the end, so callers can compare it without testing End
// first.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}
    bool End() const { return at_ >= text_.size(); }
    char Peek() const { return End() ? '\0' : text_[at_]; }
    void SkipBlanks() {
        while (!End() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
    }
    void SkipBlanksAndCommas() {
        while (!End() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == ',')) ++at_;
    }
    std::string_view Token() {
        const size_t from = at_;
        while (!End() && IsTchar(text_[at_])) ++at_;
        return text_.substr(from, at_ - from);
    }
    // A token68 standing alone up to a comma or the end; the position moves only when it is
    // one.
    bool SkipToken68() {
        size_t i = at_;
        while (i < text_.size() && IsToken68(text_[i])) ++i;
        if (i == at_) return false;
        while (i < text_.size() && text_[i] == '=') ++i;
        size_t j = i;
        while (j < text_.size() && (text_[j] == ' ' || text_[j] == '\t')) ++j;
        // In realm="x" the scan passes realm and the equals sign, then meets a quote instead of a
        // comma: that is a parameter, so the position stays for it to be read as one. YWJj==
        // before a comma is taken whole.
        if (j < text_.size() && text_[j] != ',') return false;
        at_ = j;
        return true;
    }
    // A quoted string (at its opening quote) without its escapes; false when it does not end.
    bool Quoted(std::string& out) {
        ++at_;
        while (!End()) {
            const char c = text_[at_++];
            if (c == '"') return true;
            if (c == '\\') {
                if (End()) return false;
                out += text_[at_++];
            } else {
                out += c;
            }
        }
        return false;
    }
    // Moves past the rest of a malformed item, to the next comma.
    void SkipItem() {
        while (!End() && text_[at_] != ',') ++at_;
    }
    size_t Position() const { return at_; }
    void Move(size_t to) { at_ = to; }

  private:
    std::string_view text_;
    size_t at_ = 0;
};

void SetAlgorithm(DigestChallenge& c, std::string_view name) {
    constexpr std::string_view sess = "-sess";
    // SHA-256-sess loses its last five characters and matches as SHA-256 with Session set. A bare
    // -sess is not longer than the suffix, so it stays whole and ends up unknown.
    c.Session =
        name.size() > sess.size() && EqualNoCase(name.substr(name.size() - sess.size()), sess);
    if (c.Session) name.remove_suffix(sess.size());
    c.Known = true;
    if (EqualNoCase(name, "MD5")) {
        c.Algorithm = DigestAlgorithm::Md5;
    } else if (EqualNoCase(name, "SHA-256")) {
        c.Algorithm = DigestAlgorithm::Sha256;
    } else if (EqualNoCase(name, "SHA-512-256")) {
        c.Algorithm = DigestAlgorithm::Sha512_256;
    } else {
        c.Known = false;
    }
}

void SetQop(DigestChallenge& c, std::string_view list) {
    c.HasQop = true;
    size_t from = 0;
    // from goes one past the comma, so it passes size() after the last item and the loop ends. For
    // auth,auth-int (13 characters) it runs 0, 5, 14. Items are compared whole, so auth-int alone
    // does not set QopAuth.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(from, comma - from);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (EqualNoCase(item, "auth")) c.QopAuth = true;
        from = comma + 1;
    }
}

void SetParam(DigestChallenge& c, bool& hasNonce, std::string_view name, const std::string& value) {
    if (EqualNoCase(name, "realm")) {
        c.Realm = value;
    } else if (EqualNoCase(name, "nonce")) {
        c.Nonce = value;
        hasNonce = !value.empty();
    } else if (EqualNoCase(name, "opaque")) {
        c.Opaque = value;
        c.HasOpaque = true;
    } else if (EqualNoCase(name, "algorithm")) {
        SetAlgorithm(c, value);
    } else if (EqualNoCase(name, "qop")) {
        SetQop(c, value);
    } else if (EqualNoCase(name, "stale")) {
        c.Stale = EqualNoCase(value, "true");
    } else if (EqualNoCase(name, "userhash")) {
        c.UserHash = EqualNoCase(value, "true");
    }
}

const EVP_MD* Md(DigestAlgorithm a) {
    switch (a) {
        case DigestAlgorithm::Md5:
            return EVP_md5();
        case DigestAlgorithm::Sha256:
            return EVP_sha256();
        case DigestAlgorithm::Sha512_256:
            return EVP_sha512_256();
    }
    return nullptr;
}

std::string Hash(DigestAlgorithm a, std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* type = Md(a);
    // An empty result marks failure, since a real hash has at least 32 digits.
    if (type == nullptr || EVP_Digest(text.data(), text.size(), md, &length, type, nullptr) != 1) {
        return {};
    }
    return LowerHex(md, length);
}

std::string Join(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (const std::string_view p : parts) {
        if (!first) out += ':';
        out += p;
        first = false;
    }
    return out;
}

// A quoted-string with its quotes and backslashes escaped.
std::string Quote(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + '"';
}

const char* AlgorithmName(const DigestChallenge& c) {
    switch (c.Algorithm) {
        case DigestAlgorithm::Md5:
            return c.Session ? "MD5-sess" : "MD5";
        case DigestAlgorithm::Sha256:
            return c.Session ? "SHA-256-sess" : "SHA-256";
        case DigestAlgorithm::Sha512_256:
            return c.Session ? "SHA-512-256-sess" : "SHA-512-256";
    }
    return "MD5";
}

// Higher is preferred; -1 unusable.
int Rank(const DigestChallenge& c) {
    if (!c.Known || (c.HasQop && !c.QopAuth)) return -1;
    // Steps of two let the algorithm outweigh qop: SHA-256 without qop ranks 4, MD5 with qop 3.
    int rank = c.Algorithm == DigestAlgorithm::Sha512_256 ? 6
               : c.Algorithm == DigestAlgorithm::Sha256   ? 4
                                                          : 2;
    return rank + (c.HasQop ? 1 : 0);
}

}  // namespace

// Control characters would end or split the field line the values are sent back in.
bool Printable(std::string_view text) {
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) return false;
    }
    return true;
}

namespace {

// The challenges of one field value into out, and the schemes it names into offer.
void ParseChallenges(std::string_view value, std::vector<DigestChallenge>& out, AuthOffer& offer) {
    Scanner s(value);
    DigestChallenge current;
    bool digest = false;  // the challenge being read is a Digest one
    bool hasNonce = false;
    // Stores the challenge read so far if it can be answered, then clears the state for the next.
    // It runs at each new scheme and once at the end; the first run stores nothing, as digest is
    // still false.
    auto finish = [&] {
        if (digest && hasNonce && Printable(current.Realm) && Printable(current.Nonce) &&
            Printable(current.Opaque)) {
            out.push_back(current);
        }
        current = DigestChallenge();
        digest = hasNonce = false;
    };
    bool inChallenge = false;  // a scheme has been read: a name=value is its parameter
    while (true) {
        s.SkipBlanksAndCommas();
        if (s.End()) break;
        const std::string_view name = s.Token();
        if (name.empty()) {
            // Skipping to the comma guarantees progress; at a stray '=' Token would return empty
            // forever.
            s.SkipItem();
            continue;
        }
        const size_t afterName = s.Position();
        s.SkipBlanks();
        // Only the character after the name tells a parameter from a new scheme. In Basic
        // realm="a", Digest nonce="n" an equals sign follows realm, but Digest is followed by
        // nonce, so it opens a challenge.
        if (inChallenge && s.Peek() == '=') {
            s.Move(s.Position() + 1);
            s.SkipBlanks();
            std::string v;
            if (s.Peek() == '"') {
                if (!s.Quoted(v)) {
                    // An unended quote leaves nothing after it to trust.
                    digest = false;
                    break;
                }
            } else {
                v = std::string(s.Token());
            }
            if (digest) SetParam(current, hasNonce, name, v);
            continue;
        }
        // A new challenge: its scheme, then parameters or a token68.
        s.Move(afterName);
        // This must come before digest is set again, because finish tests the flag for the
        // challenge that just ended.
        finish();
        inChallenge = true;
        digest = EqualNoCase(name, "Digest");
        // Noted by name alone, before any parameter is read: a Digest offer that turns out
        // unusable still counts, and Learn then refuses Basic.
        offer.Digest = offer.Digest || digest;
        offer.Basic = offer.Basic || EqualNoCase(name, "Basic");
        s.SkipBlanks();
        if (s.Peek() != ',' && !s.End()) s.SkipToken68();
    }
    finish();
}

// Every WWW-Authenticate field of head parsed into out and offer.
void ParseFields(std::string_view head, std::vector<DigestChallenge>& out, AuthOffer& offer) {
    constexpr std::string_view field = "www-authenticate";
    // Starting at the first line break passes over the status line.
    size_t lineEnd = head.find("\r\n");
    while (lineEnd != std::string_view::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string_view line =
            head.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
        // The blank line closes the head, so a body behind it is never searched.
        if (line.empty()) break;
        if (line.size() > field.size() && line[field.size()] == ':' &&
            EqualNoCase(line.substr(0, field.size()), field)) {
            ParseChallenges(line.substr(field.size() + 1), out, offer);
        }
    }
}

}  // namespace

std::vector<DigestChallenge> ParseDigestChallenges(std::string_view value) {
    std::vector<DigestChallenge> out;
    AuthOffer offer;
    ParseChallenges(value, out, offer);
    return out;
}

std::vector<DigestChallenge> DigestChallengesIn(std::string_view head) {
    std::vector<DigestChallenge> out;
    AuthOffer offer;
    ParseFields(head, out, offer);
    return out;
}

AuthOffer AuthOfferIn(std::string_view head) {
    std::vector<DigestChallenge> out;
    AuthOffer offer;
    ParseFields(head, out, offer);
    return offer;
}

std::string LowerHex(const unsigned char* bytes, size_t length) {
    // Two digits a byte and a terminator, which written counts too: 16 bytes give 33, cut to 32
    // below.
    std::string out(length * 2 + 1, '\0');
    size_t written = 0;
    if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &written, bytes, length, '\0') != 1) {
        return {};
    }
    out.resize(written > 0 ? written - 1 : 0);
    // The digits come out in upper case. Digest hashes this text again, so the case changes the
    // response.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string DigestResponse(const DigestChallenge& c, std::string_view user,
                           std::string_view password, std::string_view method, std::string_view uri,
                           std::string_view nc, std::string_view cnonce) {
    if (!c.Known) return {};
    std::string ha1 = Hash(c.Algorithm, Join({user, c.Realm, password}));
    if (c.Session) ha1 = Hash(c.Algorithm, Join({ha1, c.Nonce, cnonce}));
    const std::string ha2 = Hash(c.Algorithm, Join({method, uri}));
    if (!c.HasQop) return Hash(c.Algorithm, Join({ha1, c.Nonce, ha2}));
    // nc, cnonce and auth must be the same text that the field line carries, since the camera
    // recomputes the hash from that line.
    return Hash(c.Algorithm, Join({ha1, c.Nonce, nc, cnonce, "auth", ha2}));
}

DigestSession::Learned DigestSession::Learn(std::string_view head, bool basicAllowed) {
    const DigestChallenge* best = nullptr;
    std::vector<DigestChallenge> offered;
    AuthOffer offer;
    ParseFields(head, offered, offer);
    for (const DigestChallenge& c : offered) {
        // Strictly greater keeps the first of equals, so the camera's order settles a tie. best
        // points into offered and is copied into the session before that vector goes.
        if (Rank(c) >= 0 && (best == nullptr || Rank(c) > Rank(*best))) best = &c;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (best == nullptr) {
        // Basic only where the camera leaves no other way: a Digest offer this client cannot
        // answer is no reason to send the password readable.
        if (!basicAllowed || !offer.Basic || offer.Digest || basic_ || challenge_) {
            return Learned::None;
        }
        basic_ = true;
        return Learned::Fresh;
    }
    basic_ = false;
    // Stale only for the challenge in use: the credentials were right, the nonce old.
    const bool stale = best->Stale && challenge_ && challenge_->Realm == best->Realm &&
                       challenge_->Algorithm == best->Algorithm;
    challenge_ = *best;
    // The count belongs to one nonce. Authorization raises it before printing, so the next request
    // carries 00000001.
    nc_ = 0;
    return stale ? Learned::Stale : Learned::Fresh;
}

bool DigestSession::Known() const {
    std::lock_guard<std::mutex> lock(mu_);
    return challenge_.has_value();
}

bool DigestSession::BasicChosen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return basic_;
}

void DigestSession::SetCnonceForTest(std::string cnonce) {
    std::lock_guard<std::mutex> lock(mu_);
    fixedCnonce_ = std::move(cnonce);
}

std::optional<std::string> DigestSession::Authorization(std::string_view method,
                                                        std::string_view uri, std::string_view user,
                                                        std::string_view password) {
    // Checked before the count is raised, so a refusal here uses up no number. The password needs
    // no such check: it goes only into the hash. Realm, nonce and opaque were checked when the
    // challenge was parsed.
    if (!Printable(user) || !Printable(uri)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    if (!challenge_) return std::nullopt;
    // The reference holds only while the lock does, since Learn can replace the challenge from
    // another thread. The lock also keeps the nonce and its count together, so two requests at
    // once get different numbers.
    const DigestChallenge& c = *challenge_;
    std::string cnonce = fixedCnonce_;
    if (cnonce.empty()) {
        unsigned char random[16];
        if (RAND_bytes(random, sizeof random) != 1) return std::nullopt;
        cnonce = LowerHex(random, sizeof random);
        if (cnonce.empty()) return std::nullopt;
    }
    // Eight hex digits and the terminator; the tenth use prints 0000000a. If hashing fails below,
    // the number is spent all the same.
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", ++nc_);
    const std::string response = DigestResponse(c, user, password, method, uri, nc, cnonce);
    if (response.empty()) return std::nullopt;
    // With userhash only the name sent is hashed with the realm; the response above is computed
    // from the plain name.
    const std::string name =
        c.UserHash ? Hash(c.Algorithm, Join({user, c.Realm})) : std::string(user);
    // Quote escapes quotes and backslashes again, which Scanner::Quoted took out of realm and
    // nonce; the hash covers the bare values.
    std::string line = "Authorization: Digest username=" + Quote(name) +
                       ", realm=" + Quote(c.Realm) + ", nonce=" + Quote(c.Nonce) +
                       ", uri=" + Quote(uri) + ", algorithm=" + AlgorithmName(c) + ", response=\"" +
                       response + "\"";
    // An empty opaque is sent back too: HasOpaque records that the camera gave one.
    if (c.HasOpaque) line += ", opaque=" + Quote(c.Opaque);
    if (c.HasQop) line += ", qop=auth, nc=" + std::string(nc) + ", cnonce=" + Quote(cnonce);
    if (c.UserHash) line += ", userhash=true";
    return line + "\r\n";
}

}  // namespace camera
