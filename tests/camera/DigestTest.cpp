// Digest authentication: the challenge parser, the response against the RFCs' examples, the
// session's nonce counting, and the client against the simulated camera's Digest.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "camera/Digest.h"
#include "camera/HttpCGI.h"
#include "support/FakePeer.h"
#include "tools/simcam/SimCamera.h"

namespace {

using camera::DigestAlgorithm;
using camera::DigestChallenge;

// The rows share the user, method, path and a count of 1. The response must match as lower-case
// hex, 32 digits for MD5 and 64 for SHA-256.
TEST(DigestResponseTest, TheRfcExamples) {
    const char* nonce7616 = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
    const char* cnonce7616 = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
    struct {
        const char* name;
        DigestAlgorithm algorithm;
        // The two RFCs differ in one letter, "of" against "Of". The password enters the hash, so
        // evening out the spelling would break a row.
        const char* password;
        const char* realm;
        const char* nonce;
        const char* cnonce;
        const char* response;
    } cases[] = {
        {"RFC 7616 MD5", DigestAlgorithm::Md5, "Circle of Life", "http-auth@example.org", nonce7616,
         cnonce7616, "8ca523f5e9506fed4657c9700eebdbec"},
        {"RFC 7616 SHA-256", DigestAlgorithm::Sha256, "Circle of Life", "http-auth@example.org",
         nonce7616, cnonce7616, "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1"},
        {"RFC 2617 MD5", DigestAlgorithm::Md5, "Circle Of Life", "testrealm@host.com",
         "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", "6629fae49393a05397450978507c4ef1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DigestChallenge challenge;
        challenge.Algorithm = c.algorithm;
        challenge.Realm = c.realm;
        challenge.Nonce = c.nonce;
        // The examples use qop=auth, where the count, the cnonce and the qop are part of what is
        // hashed. Without qop the same inputs give another response.
        challenge.HasQop = challenge.QopAuth = true;
        EXPECT_EQ(camera::DigestResponse(challenge, "Mufasa", c.password, "GET", "/dir/index.html",
                                         "00000001", c.cnonce),
                  c.response);
    }
}

TEST(DigestChallengeTest, Parses) {
    // One entry for each challenge that the parser should return, in the order of the header's
    // value.
    struct Expected {
        std::string realm;
        std::string nonce;
        // Md5 when the challenge names no algorithm, and also when it names an unknown one; only
        // the known field tells these two cases apart.
        DigestAlgorithm algorithm;
        // Set by the "-sess" ending of the algorithm's name, in any case: md5-SESS gives Md5 with
        // session true.
        bool session;
        // A challenge with an unknown algorithm is returned with this false, not dropped, so the
        // caller can see that Digest was offered.
        bool known;
        // True when auth is one of the listed values: "auth-int, AUTH" counts, a missing qop does
        // not.
        bool qopAuth;
        bool stale;
        std::string opaque;
    };
    struct {
        const char* name;
        // The field's value without its name. A comma separates parameters as well as challenges,
        // so in the row with several schemes a new one begins where a scheme name follows the
        // comma. The unknown parameter foo is passed over, and both Digest challenges come out.
        std::string value;
        // Empty where nothing usable is found: a nonce that is missing, empty or holds a line
        // break, or a quote that does not end, leaves no challenge at all.
        std::vector<Expected> expected;
    } cases[] = {
        {"plain",
         R"(Digest realm="cam", nonce="abc", qop="auth", algorithm=SHA-256, opaque="o")",
         {{"cam", "abc", DigestAlgorithm::Sha256, false, true, true, false, "o"}}},
        {"names and values in any case, blanks around '='",
         R"(dIgEsT REALM = "cam" , Nonce=abc, QOP="auth-int, AUTH", Algorithm=md5-SESS, STALE=TRUE)",
         {{"cam", "abc", DigestAlgorithm::Md5, true, true, true, true, ""}}},
        {"escapes and commas in quotes",
         R"(Digest realm="a \"b\", c\\d", nonce="n,1")",
         {{R"(a "b", c\d)", "n,1", DigestAlgorithm::Md5, false, true, false, false, ""}}},
        {"among other schemes, token68 included",
         R"(Negotiate abc+/de==, Basic realm="x", Digest nonce="n2", realm="r", foo="bar", )"
         R"(Digest realm="r", nonce="n3", algorithm=SHA-512-256, Bearer)",
         {{"r", "n2", DigestAlgorithm::Md5, false, true, false, false, ""},
          {"r", "n3", DigestAlgorithm::Sha512_256, false, true, false, false, ""}}},
        {"an algorithm not known",
         R"(Digest realm="r", nonce="n", algorithm=SHA3)",
         {{"r", "n", DigestAlgorithm::Md5, false, false, false, false, ""}}},
        {"no nonce", R"(Digest realm="r", qop="auth")", {}},
        {"an empty nonce", R"(Digest realm="r", nonce="", qop="auth")", {}},
        // It would be sent back inside the Authorization line, splitting it.
        {"a line break in the nonce", "Digest realm=\"r\", nonce=\"a\nInjected: 1\"", {}},
        {"an unended quote", R"(Digest realm="r", nonce="n)", {}},
        {"not Digest", R"(Basic realm="Digest nonce=x")", {}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<DigestChallenge> got = camera::ParseDigestChallenges(c.value);
        // Stops here on a difference, because the loop indexes c.expected by the position in got.
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const Expected& e = c.expected[i];
            EXPECT_EQ(got[i].Realm, e.realm);
            EXPECT_EQ(got[i].Nonce, e.nonce);
            EXPECT_EQ(got[i].Algorithm, e.algorithm);
            EXPECT_EQ(got[i].Session, e.session);
            EXPECT_EQ(got[i].Known, e.known);
            EXPECT_EQ(got[i].QopAuth, e.qopAuth);
            EXPECT_EQ(got[i].Stale, e.stale);
            EXPECT_EQ(got[i].Opaque, e.opaque);
        }
    }
}

TEST(DigestSessionTest, TakesTheStrongestChallengeAndCountsItsNonce) {
    camera::DigestSession session;
    // Before a challenge is learned there is no nonce to answer, so no line is made.
    EXPECT_FALSE(session.Authorization("GET", "/x", "u", "p").has_value());
    // Three fields with a Digest challenge each: MD5, SHA-256 behind a Basic in the same field,
    // and SHA-512-256 with auth-int only. The last has the longest name but lacks qop auth, so the
    // nonce "sha" must be the one chosen.
    const std::string head =
        "HTTP/1.1 401 Unauthorized\r\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"md5\", qop=\"auth\"\r\n"
        "www-authenticate: Basic realm=\"r\", Digest realm=\"r\", nonce=\"sha\", qop=\"auth\", "
        "algorithm=SHA-256, opaque=\"o\\\"q\"\r\n"
        "WWW-Authenticate: Digest realm=\"r\", nonce=\"int\", qop=\"auth-int\", "
        "algorithm=SHA-512-256\r\n\r\n";
    EXPECT_EQ(session.Learn(head), camera::DigestSession::Learned::Fresh);
    // Fixes the client's nonce so that the expected response can be computed below.
    session.SetCnonceForTest("cn");
    // A copy of the chosen challenge, used to compute the expected response. The opaque value is
    // left out because it is only echoed and is not hashed.
    DigestChallenge sha;
    sha.Realm = "r";
    sha.Nonce = "sha";
    sha.Algorithm = DigestAlgorithm::Sha256;
    sha.HasQop = sha.QopAuth = true;
    // Two calls on one nonce must count 1 and then 2, written as eight digits.
    for (const char* nc : {"00000001", "00000002"}) {
        // The quote in the user name is escaped in the line but hashed as it is: the header holds
        // u\"s, while DigestResponse gets u"s. The opaque value is escaped again in the same way.
        EXPECT_EQ(session.Authorization("POST", "/up?a=1", "u\"s", "p"),
                  "Authorization: Digest username=\"u\\\"s\", realm=\"r\", nonce=\"sha\", "
                  "uri=\"/up?a=1\", algorithm=SHA-256, response=\"" +
                      camera::DigestResponse(sha, "u\"s", "p", "POST", "/up?a=1", nc, "cn") +
                      "\", opaque=\"o\\\"q\", qop=auth, nc=" + nc + ", cnonce=\"cn\"\r\n");
    }
    // A renewed nonce for the same challenge is stale: the count starts again.
    EXPECT_EQ(session.Learn("HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", "
                            "nonce=\"sha2\", qop=\"auth\", algorithm=SHA-256, stale=true\r\n\r\n"),
              camera::DigestSession::Learned::Stale);
    // The old nonce had reached 2, so a count of 1 here shows that the renewed nonce started
    // afresh.
    EXPECT_NE(session.Authorization("GET", "/x", "u", "p")->find("nc=00000001"), std::string::npos);
    // Learn is called without leave for Basic. It finds nothing to use and leaves the earlier
    // Digest challenge in place, as Known() shows.
    EXPECT_EQ(session.Learn("HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n"),
              camera::DigestSession::Learned::None);
    EXPECT_TRUE(session.Known());
}

// Basic is chosen only when a camera leaves no other way, and never replaces a learned Digest
// challenge; Digest replaces Basic.
TEST(DigestSessionTest, ChoosesBasicOnlyWhenBasicAloneIsOffered) {
    using Learned = camera::DigestSession::Learned;
    const std::string basic = "HTTP/1.1 401 X\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n";
    // Ends with the blank line. The row "Basic beside Digest" cuts off these last 2 bytes to add
    // another field to the same head.
    const std::string digest =
        "HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n\r\n";
    const struct {
        const char* Name;
        std::vector<std::string> Answers;  // learned in order, Basic allowed
        // The result of the last answer only. None means that there is nothing new to try: a Basic
        // refused again gives None although Basic stays chosen.
        Learned Last;
        // Tells of a learned Digest challenge only, so it stays false when Basic is chosen.
        bool Known;
        // Needs an answer without any Digest offer: beside SHA-1, which cannot be computed, Basic
        // is not taken either. A Digest learned later turns it back to false.
        bool Basic;
    } rows[] = {
        {"Basic alone", {basic}, Learned::Fresh, false, true},
        {"Basic among schemes other than Digest",
         {"HTTP/1.1 401 X\r\nWWW-Authenticate: Negotiate\r\nwww-authenticate: bAsIc "
          "realm=\"r\"\r\n\r\n"},
         Learned::Fresh,
         false,
         true},
        {"Basic beside a Digest this client cannot compute",
         {"HTTP/1.1 401 X\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
          "algorithm=SHA-1, Basic realm=\"r\"\r\n\r\n"},
         Learned::None,
         false,
         false},
        {"Basic beside Digest",
         {digest.substr(0, digest.size() - 2) + "WWW-Authenticate: Basic\r\n\r\n"},
         Learned::Fresh,
         true,
         false},
        {"no challenge at all",
         {"HTTP/1.1 401 X\r\nContent-Length: 0\r\n\r\n"},
         Learned::None,
         false,
         false},
        {"Basic refused again", {basic, basic}, Learned::None, false, true},
        {"Digest after Basic", {basic, digest}, Learned::Fresh, true, false},
        {"Basic after Digest", {digest, basic}, Learned::None, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        camera::DigestSession session;
        Learned last = Learned::None;
        for (const std::string& answer : row.Answers) last = session.Learn(answer, true);
        EXPECT_EQ(last, row.Last);
        EXPECT_EQ(session.Known(), row.Known);
        EXPECT_EQ(session.BasicChosen(), row.Basic);
    }
    // Without leave to choose it, Basic is never chosen.
    camera::DigestSession session;
    // The second argument is left out here, which means no leave for Basic.
    EXPECT_EQ(session.Learn(basic), Learned::None);
    EXPECT_FALSE(session.BasicChosen());
}

constexpr const char* kParamPath = "/cgi/admin/param.cgi?action=list&group=General&name=Brand";

class DigestCameraTest : public ::testing::Test {
  protected:
    // Must run before Client(), which asks the camera for its port: port 0 lets the system pick a
    // free one. It returns void because ASSERT_TRUE leaves the function with a plain return.
    void Start(simcam::AuthScheme scheme, int nonceUses = 0) {
        simcam::Config c;
        c.HttpPort = 0;
        c.DiscoveryEnabled = false;
        c.AdminPassword = "pw-admin";
        c.MakerUser = "maker";
        c.MakerPassword = "pw-maker";
        c.Auth = scheme;
        c.DigestNonceUses = nonceUses;
        camera_ = std::make_unique<simcam::SimCamera>(c);
        ASSERT_TRUE(camera_->Start());
    }
    // Clients given the same session share its challenge and count. Without one, a client still
    // remembers what it learned from one read to the next, as the rows below expect.
    std::unique_ptr<THttpCGI> Client(camera::AuthMode mode,
                                     std::shared_ptr<camera::DigestSession> session = nullptr) {
        auto cgi = std::make_unique<THttpCGI>();
        cgi->ProxyMode = 0;
        cgi->SetTarget(camera::Address{"127.0.0.1", camera_->HttpPort()});
        cgi->SetCredentials("admin", "pw-admin");
        cgi->Configure({.Auth = mode, .Digest = std::move(session)});
        return cgi;
    }
    // Reduces each request the camera saw to its scheme, in order of arrival, so that a test can
    // compare the whole exchange, refused tries included.
    std::vector<std::string> AuthLines() {
        std::vector<std::string> lines;
        for (const std::string& head : camera_->GetStats().Heads) {
            const size_t at = head.find("Authorization: ");
            // "Authorization: " is 15 characters long, so the word from at + 15 to the next blank
            // is the scheme: "Authorization: Digest username=..." gives "Digest".
            lines.push_back(at == std::string::npos
                                ? "none"
                                : head.substr(at + 15, head.find(' ', at + 15) - at - 15));
        }
        return lines;
    }

    std::unique_ptr<simcam::SimCamera> camera_;
};

// What each mode sends to each kind of camera over two reads, and after a wrong password: auto
// sends nothing before the camera's challenge, then the scheme it chose (Digest whenever offered),
// and gives up after one refused try; basic is the window's Basic from the first request.
TEST_F(DigestCameraTest, EachModeAgainstEachOffer) {
    using simcam::AuthScheme;
    using Lines = std::vector<std::string>;
    const struct {
        const char* Name;
        camera::AuthMode Mode;
        AuthScheme Offer;
        bool Ok;
        // One entry for each request, not for each read. In auto the first read takes two, one
        // refused without credentials and one with them, and the second read takes one. In digest
        // mode against Basic each read ends at its first 401.
        Lines Sent;   // two reads
        // Digest tries twice, once with the challenge it already holds and once with the one in
        // the refusal. A refused Basic brings nothing new, so it is sent once.
        Lines Wrong;  // then one with a wrong password
    } rows[] = {
        {"auto, Basic",
         camera::AuthMode::Auto,
         AuthScheme::Basic,
         true,
         {"none", "Basic", "Basic"},
         {"Basic"}},
        {"auto, Digest",
         camera::AuthMode::Auto,
         AuthScheme::Digest,
         true,
         {"none", "Digest", "Digest"},
         {"Digest", "Digest"}},
        {"auto, both",
         camera::AuthMode::Auto,
         AuthScheme::Both,
         true,
         {"none", "Digest", "Digest"},
         {"Digest", "Digest"}},
        {"digest, Basic",
         camera::AuthMode::Digest,
         AuthScheme::Basic,
         false,
         {"none", "none"},
         {"none"}},
        {"basic, Digest",
         camera::AuthMode::Basic,
         AuthScheme::Digest,
         false,
         {"Basic", "Basic"},
         {"Basic"}},
        {"basic, both",
         camera::AuthMode::Basic,
         AuthScheme::Both,
         true,
         {"Basic", "Basic"},
         {"Basic"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Start(row.Offer);
        auto cgi = Client(row.Mode);
        for (int read = 0; read < 2; ++read) {
            const camera::QueryResult answer = cgi->Ask(kParamPath);
            EXPECT_EQ(answer.Result == qrOk, row.Ok);
            EXPECT_EQ(answer.Status, row.Ok ? 200 : 401);
        }
        EXPECT_EQ(AuthLines(), row.Sent);
        const size_t before = row.Sent.size();
        // The same client goes on with what it has learned; only the password changes.
        cgi->SetCredentials("admin", "wrong");
        const camera::QueryResult wrong = cgi->Ask(kParamPath);
        EXPECT_EQ(wrong.Result, qrBadResponse);
        EXPECT_EQ(wrong.Status, 401);
        const Lines all = AuthLines();
        // Skips the requests of the two reads, which were compared above.
        EXPECT_EQ(Lines(all.begin() + static_cast<long>(before), all.end()), row.Wrong);
        // Ends this row's camera before the next one starts; a new camera lists its requests from
        // the beginning.
        camera_.reset();
    }
}

TEST_F(DigestCameraTest, DigestModeNeverSendsBasic) {
    Start(simcam::AuthScheme::Both);
    auto session = std::make_shared<camera::DigestSession>();
    auto cgi = Client(camera::AuthMode::Digest, session);
    EXPECT_EQ(cgi->Query(kParamPath), qrOk);
    // Another client of the same camera goes on with the learned challenge, its count rising.
    auto other = Client(camera::AuthMode::Digest, session);
    EXPECT_EQ(other->Query(kParamPath), qrOk);
    EXPECT_EQ(AuthLines(), (std::vector<std::string>{"none", "Digest", "Digest"}));
    // The count belongs to the shared session, not to a client: the requests are one without
    // credentials, one with count 1, and the other client's with count 2.
    EXPECT_NE(camera_->GetStats().Heads[2].find("nc=00000002"), std::string::npos);
}

TEST_F(DigestCameraTest, AStaleNonceIsRenewedOnce) {
    // Each nonce is good for one use. The first read takes two requests; the second sends the used
    // nonce, is told that it is stale and repeats with the new one, which makes four.
    Start(simcam::AuthScheme::Digest, 1);
    auto cgi = Client(camera::AuthMode::Digest);
    EXPECT_EQ(cgi->Query(kParamPath), qrOk);
    EXPECT_EQ(cgi->Query(kParamPath), qrOk);
    EXPECT_EQ(AuthLines(), (std::vector<std::string>{"none", "Digest", "Digest", "Digest"}));
    EXPECT_EQ(camera_->GetStats().StaleNonces, 1);
    // A wrong password is refused after one try with the fresh challenge, not in a loop.
    cgi->SetCredentials("admin", "wrong");
    const camera::QueryResult wrong = cgi->Ask(kParamPath);
    EXPECT_EQ(wrong.Result, qrBadResponse);
    EXPECT_EQ(wrong.Status, 401);
    // The four requests before and two tries with the wrong password.
    EXPECT_EQ(camera_->GetStats().Heads.size(), 6u);
}

TEST_F(DigestCameraTest, TheUploadIsAuthorizedWithoutARoundTrip) {
    Start(simcam::AuthScheme::Digest);
    auto session = std::make_shared<camera::DigestSession>();
    // The reader takes the 401 and learns the challenge, so the upload can carry credentials in
    // its first request.
    auto reader = Client(camera::AuthMode::Digest, session);
    EXPECT_EQ(reader->Query(kParamPath), qrOk);
    auto uploader = Client(camera::AuthMode::Digest, session);
    uploader->SetCredentials("maker", "pw-maker");
    // The maker's account in the same realm: the learned challenge serves it as well.
    char head[1024] = "";
    // The order matters: BuildPostHead writes the head, then AppendAuthorization adds its line to
    // it. The blank line is still open, so that the fields of the body can follow.
    ASSERT_TRUE(
        uploader->BuildPostHead(head, sizeof head, "cgi/maker/firmwareupgrade.cgi?type=Firmware") &&
        uploader->AppendAuthorization(head, sizeof head));
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"firmware.bin\"; filename=\"firmware.bin\""
        "\r\nContent-Type: application/octet-stream\r\nContent-Length: 4\r\n\r\npkg!--B\r\n";
    // The outer Content-Length covers the whole multipart body with its boundaries; the 4 inside
    // it covers only "pkg!".
    const std::string request = std::string(head) +
                                "Content-Type: multipart/form-data; boundary=B\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    char buffer[4096];
    // No body source is passed because the request string already holds the body.
    EXPECT_EQ(
        uploader->Exchange(request, nullptr, camera::UploadAnswer, buffer, sizeof buffer).Result,
        qrOk);
    // The first two requests are the reader's. The upload adds a single one, already with Digest.
    EXPECT_EQ(AuthLines(), (std::vector<std::string>{"none", "Digest", "Digest"}));
    EXPECT_EQ(camera_->GetStats().Uploads, 1);
}

// A camera's nonce is random text and may hold "200", which the window's acceptance looks for
// anywhere in an answer: the refusal must still be taken as one and answered with Digest.
TEST(DigestQueryTest, ARefusalWhoseNonceHolds200IsNoAnswer) {
    const std::string body = "[General]\r\nBrand=B\r\n";
    // The first answer would pass AcceptQueryAnswer: it has "200" in the nonce and a length of 14
    // that fits. Only its status of 401 shows that it is a refusal.
    testsupport::FakePeer peer(
        {{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", "
          "nonce=\"ab200cd\", qop=\"auth\"\r\nContent-Length: 14\r\n\r\nUnauthorized\r\n"},
         {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body}});
    THttpCGI cgi;
    cgi.ProxyMode = 0;
    cgi.SetTarget(camera::Address{"127.0.0.1", peer.Port()});
    cgi.SetCredentials("admin", "pw");
    cgi.Configure({.Auth = camera::AuthMode::Auto});
    EXPECT_EQ(cgi.Query(kParamPath), qrOk);
    char brand[64] = "";
    // The brand is only in the second answer, so finding it shows that the refusal's text was not
    // kept as the result.
    EXPECT_TRUE(cgi.FindParam("Brand", brand));
    const std::vector<std::string> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The nonce must come back unchanged, together with the user and the realm.
    EXPECT_NE(requests[1].find("Authorization: Digest username=\"admin\", realm=\"r\", "
                               "nonce=\"ab200cd\""),
              std::string::npos)
        << requests[1];
}

}  // namespace
