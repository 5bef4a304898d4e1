// The plan every front end builds its runs with: the rules between choices (as the command line
// words them, or under a window's names), and what Prepare asks and refuses before any camera.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "plan/Plan.h"
#include "support/TempDir.h"

namespace {

// Tests the plan rules through three entry points: Refusals, which returns its objections as
// texts, FleetOptions, which turns choices into the options of a run, and Prepare, which gives a
// plan, gives null or throws plan::Refusal. The tests start from Update() or from default Choices
// and change a few fields, so that a result can be traced to that change. Packages, journals and
// the known cameras file are placed in the fixture's temporary directory, which has to be valid
// before a test body runs.
class PlanTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Valid()); }
    // The base for the tables: choices that Refusals accepts unchanged, as the first row of the
    // first table proves. The package has to be a real file, because an unreadable path is itself
    // refused.
    plan::Choices Update() {
        plan::Choices c;
        c.Command = fleet::Action::Update;
        c.Package = dir_.Write("fw.pck", std::string(64, 'x'));
        return c;
    }
    testsupport::TempDir dir_{"tarnwick-plan-test"};
};

// Each row applies one change to accepted choices and compares the first refusal in full. Later
// refusals of the same row are not looked at, so the order in which Refusals lists them matters
// here.
TEST_F(PlanTest, EachRuleRefusesWithTheCommandLinesWords) {
    const std::string fingerprint(64, 'a');
    const struct {
        // A std::function rather than a plain function pointer, because the fingerprint row
        // captures a local variable.
        std::function<void(plan::Choices&)> Change;
        const char* Says;  // the whole first refusal; empty: the choices run
    } cases[] = {
        {[](plan::Choices&) {}, ""},
        // Skipping the current cameras reads the version first: no check after the restart
        // is needed for it.
        {[](plan::Choices& c) {
             c.ExpectVersion = "2.0.0";
             c.SkipCurrent = true;
         },
         ""},
        {[](plan::Choices& c) { c.ExpectVersion = "2.0.0"; }, "--expect-version needs --verify"},
        {[](plan::Choices& c) { c.SkipCurrent = true; }, "--skip-current needs --expect-version"},
        {[](plan::Choices& c) {
             c.PasswordStdin = true;
             c.HostsFile = "-";
         },
         "--password-stdin and --hosts-file - both read standard input"},
        {[](plan::Choices& c) { c.MaxFailures = "101%"; },
         "--max-failures takes a count (3) or a share of the cameras (10%, at most 100%): 101%"},
        {[](plan::Choices& c) { c.MaxFailures = "0"; },
         "--max-failures takes a count (3) or a share of the cameras (10%, at most 100%): 0"},
        {[](plan::Choices& c) { c.MaxFailures = "10%"; }, ""},
        {[](plan::Choices& c) { c.LimitRate = "fast"; },
         "--limit-rate takes a rate such as 8MB/s: fast"},
        {[](plan::Choices& c) { c.TlsFingerprint = "AB:CD"; },
         "--tls-fingerprint takes a certificate's SHA-256 fingerprint, 64 hex digits (colons "
         "allowed): AB:CD"},
        {[&](plan::Choices& c) {
             // The fingerprint has the full 64 hex digits, so its format rule stays quiet and the
             // clash with TlsRefuseNew is what gets reported.
             c.TlsRefuseNew = true;
             c.TlsFingerprint = fingerprint;
         },
         "--tls-new is for the known cameras; --tls-ca and --tls-fingerprint keep none"},
        {[](plan::Choices& c) { c.Package = "/nonexistent/fw.pck"; },
         "cannot read the package /nonexistent/fw.pck: No such file or directory"},
        {[](plan::Choices& c) {
             // Update() filled in a package. It is cleared to make this a plain reset, whose first
             // refusal is the missing confirmation.
             c.Command = fleet::Action::Reset;
             c.Package.clear();
         },
         "reset erases every setting of the cameras: add --yes"},
        {[](plan::Choices& c) { c.Window = "22:00-05:00"; }, ""},
        {[](plan::Choices& c) {
             // The end lies before the start, so this window runs over midnight, and that is
             // accepted with or without a zone.
             c.Window = "22:00-05:00";
             c.WindowZone = "Europe/Berlin";
         },
         ""},
        {[](plan::Choices& c) { c.WindowZone = "Europe/Berlin"; }, "--window-tz needs --window"},
        {[](plan::Choices& c) { c.Window = "22:00-24:00"; },
         "--window takes times of day from 00:00 to 23:59: 22:00-24:00"},
        {[](plan::Choices& c) {
             // The window itself is valid here. Without it the row would meet the rule that a zone
             // needs a window, not the unknown zone.
             c.Window = "22:00-05:00";
             c.WindowZone = "Europe/Nowhere";
         },
         "--window-tz takes a time zone name such as Europe/Berlin; unknown zone: "
         "Europe/Nowhere"},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that no change carries over into the next one.
        plan::Choices choices = Update();
        c.Change(choices);
        const std::vector<std::string> refused = plan::Refusals(choices);
        SCOPED_TRACE(c.Says);
        if (std::string(c.Says).empty()) {
            // The streamed part is evaluated only when the check fails, so front() is not called
            // on an empty vector.
            EXPECT_TRUE(refused.empty()) << refused.front();
        } else {
            // Must be an ASSERT: front() on an empty vector is undefined. It also ends the whole
            // test, leaving the later rows unrun.
            ASSERT_FALSE(refused.empty());
            EXPECT_EQ(c.Says, refused.front());
        }
    }
    // A window's own names, the same rule.
    plan::Names names;
    // Only the two names this rule uses are replaced. The refusal is put together from them, as
    // "skipping" + " needs " + "the expected version".
    names.SkipCurrent = "skipping";
    names.ExpectVersion = "the expected version";
    plan::Choices skip = Update();
    skip.SkipCurrent = true;
    // Compares the whole vector, so a second refusal would fail here, unlike in the table above.
    EXPECT_EQ(std::vector<std::string>{"skipping needs the expected version"},
              plan::Refusals(skip, names));
}

// Waves, bake and pause: the texts that read (and what they read as), those refused, and the
// rollout choices that do not go together.
TEST_F(PlanTest, WavesAndBakeTextsAndTheirCompanions) {
    // The refused text is appended to this prefix, so "5,3" must come back unchanged at the end of
    // the message.
    const std::string waves =
        "--waves takes increasing cumulative sizes, counts (at least 1) or shares (1% to 100%), "
        "such as 1,10%,50%,100%: ";
    const std::string bake = "--bake takes a duration such as 90s, 10m or 2h (at most 7 days): ";
    // Sizes of one kind must rise: "5,3" and "10%,10%" are refused. Counts may be followed by
    // shares, as in "2,5,50%", but "100%,5" is refused. Refusals gets no camera list, so it cannot
    // work out how many cameras a share means.
    const struct {
        std::function<void(plan::Choices&)> Change;
        // A std::string, since the texts are joined at run time and a pointer into such a
        // temporary would dangle.
        std::string Says;  // the whole first refusal; empty: the choices run
    } cases[] = {
        {[](plan::Choices& c) { c.Waves = "1,10%,50%,100%"; }, ""},
        {[](plan::Choices& c) { c.Waves = "2,5,50%"; }, ""},
        {[](plan::Choices& c) { c.Waves = "5,3"; }, waves + "5,3"},
        {[](plan::Choices& c) { c.Waves = "10%,10%"; }, waves + "10%,10%"},
        {[](plan::Choices& c) { c.Waves = "100%,5"; }, waves + "100%,5"},
        {[](plan::Choices& c) { c.Waves = "0,5"; }, waves + "0,5"},
        {[](plan::Choices& c) { c.Waves = "101%"; }, waves + "101%"},
        {[](plan::Choices& c) { c.Waves = "1,,5"; }, waves + "1,,5"},
        {[](plan::Choices& c) { c.Waves = "1,5,"; }, waves + "1,5,"},
        {[](plan::Choices& c) { c.Waves = "-1"; }, waves + "-1"},
        {[](plan::Choices& c) { c.Waves = "1 ,5"; }, waves + "1 ,5"},
        {[](plan::Choices& c) { c.Waves = "99999999999"; }, waves + "99999999999"},
        {[](plan::Choices& c) { c.Waves = "%"; }, waves + "%"},
        {[](plan::Choices& c) {
             c.Waves = "1,100%";
             c.Bake = "10m";
         },
         ""},
        {[](plan::Choices& c) {
             // This gives the bake the companion it needs, so the refusal comes from the text.
             // Days are no accepted unit, although the limit is stated in days: a week is written
             // "168h".
             c.CanaryPerProduct = true;
             c.Bake = "7d";
         },
         bake + "7d"},
        {[](plan::Choices& c) {
             c.CanaryPerProduct = true;
             // One hour over the limit, as 7 * 24 = 168. The limit itself is accepted, see
             // BakeOf("168h") below.
             c.Bake = "169h";
         },
         bake + "169h"},
        {[](plan::Choices& c) {
             c.CanaryPerProduct = true;
             c.Bake = "0s";
         },
         bake + "0s"},
        {[](plan::Choices& c) {
             c.CanaryPerProduct = true;
             // A number without a unit is refused rather than read as seconds.
             c.Bake = "10";
         },
         bake + "10"},
        {[](plan::Choices& c) {
             c.CanaryPerProduct = true;
             c.Bake = "1.5h";
         },
         bake + "1.5h"},
        {[](plan::Choices& c) { c.Bake = "10m"; }, "--bake needs --waves or --canary-per-product"},
        {[](plan::Choices& c) {
             c.Canary = 2;
             c.Waves = "5";
         },
         "--canary and --waves both say which cameras go first: give one"},
        {[](plan::Choices& c) {
             c.Canary = 2;
             c.CanaryPerProduct = true;
         },
         "--canary and --canary-per-product both say which cameras go first: give one"},
        {[](plan::Choices& c) { c.PauseAfterCanary = true; },
         "--pause-after-canary needs --canary, --waves or --canary-per-product"},
        {[](plan::Choices& c) {
             // A plain canary is enough for the pause, while the bake rule names only --waves and
             // --canary-per-product.
             c.PauseAfterCanary = true;
             c.Canary = 1;
         },
         ""},
    };
    for (const auto& c : cases) {
        plan::Choices choices = Update();
        c.Change(choices);
        // Rows that set neither text are traced as a single space.
        SCOPED_TRACE(choices.Waves + " " + choices.Bake);
        const std::vector<std::string> refused = plan::Refusals(choices);
        if (c.Says.empty()) {
            EXPECT_TRUE(refused.empty()) << refused.front();
        } else {
            ASSERT_FALSE(refused.empty());
            EXPECT_EQ(c.Says, refused.front());
        }
    }

    plan::Choices choices = Update();
    choices.Waves = "1,10%,100%";
    choices.Bake = "2h";
    choices.PauseAfterCanary = true;
    fleet::Options options = plan::FleetOptions(choices);
    // An ASSERT, because the lines below index into the vector.
    ASSERT_EQ(3u, options.Waves.size());
    EXPECT_EQ(1, options.Waves[0].Value);
    EXPECT_FALSE(options.Waves[0].Percent);
    EXPECT_EQ(10, options.Waves[1].Value);
    EXPECT_TRUE(options.Waves[1].Percent);
    // 2 h * 3600 s * 1000 = 7,200,000 ms.
    EXPECT_EQ(2u * 3600 * 1000, options.BakeMs);
    // No Canary is set here: the pause applies to the first wave, whichever choice made it.
    EXPECT_TRUE(options.PauseAfterFirstWave);
    // value_or(0) turns a text that was not read into a failed comparison instead of an access to
    // an empty optional.
    EXPECT_EQ(90u * 1000, plan::BakeOf("90s").value_or(0));
    EXPECT_EQ(7u * 24 * 3600 * 1000, plan::BakeOf("168h").value_or(0));
    // A dry run labels the waves and waits for none of them.
    choices.DryRun = true;
    options = plan::FleetOptions(choices);
    EXPECT_EQ(3u, options.Waves.size());
    // Bake still says "2h" and PauseAfterCanary is still true; DryRun alone clears both in the
    // options.
    EXPECT_EQ(0u, options.BakeMs);
    EXPECT_FALSE(options.PauseAfterFirstWave);
}

// Both callbacks append the user they are asked about to one list, so the checks cover who is
// asked, how often and in what order.
TEST_F(PlanTest, PrepareAsksOnlyForThePasswordsTheRunNeeds) {
    std::vector<std::string> asked;
    plan::Passwords passwords;
    passwords.MakerUser = "maker";
    passwords.Admin = [&](const std::string& user) -> std::optional<std::string> {
        asked.push_back(user);
        return "a";
    };
    passwords.Maker = [&](const std::string& user) -> std::optional<std::string> {
        asked.push_back(user);
        // An empty optional stands for no password given, which makes Prepare return null rather
        // than throw.
        return std::nullopt;
    };
    const std::vector<fleet::Target> one = {fleet::Target{"127.0.0.1", 9, ""}};
    plan::Choices info;
    EXPECT_NE(nullptr, plan::Prepare(info, one, passwords));
    EXPECT_EQ(std::vector<std::string>{"admin"}, asked);
    // The maker's is asked for an update alone; none given, nothing starts.
    asked.clear();
    EXPECT_EQ(nullptr, plan::Prepare(Update(), one, passwords));
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<std::string>{"admin", "maker"}), asked);
}

TEST_F(PlanTest, PrepareRefusesAJournalOfAnotherPackageAndAResumeOfNoJournal) {
    plan::Passwords passwords;
    const std::vector<fleet::Target> one = {fleet::Target{"127.0.0.1", 9, ""}};
    plan::Choices first = Update();
    first.Journal = dir_.File("run.journal");
    // This must succeed first: it ties run.journal to fw.pck, which the next call is then to find.
    ASSERT_NE(nullptr, plan::Prepare(first, one, passwords));

    // The copy keeps the journal path. The other package has the same length, 64 bytes, but
    // another name and other content.
    plan::Choices other = first;
    other.Package = dir_.Write("other.pck", std::string(64, 'y'));
    try {
        plan::Prepare(other, one, passwords);
        // Reached only if Prepare did not throw. An exception of another type would pass the catch
        // and be reported by GoogleTest as a failure.
        ADD_FAILURE() << "another package's journal taken";
    } catch (const plan::Refusal& e) {
        EXPECT_NE(std::string::npos, e.Text.find("other.pck")) << e.Text;
    }

    plan::Choices resume = Update();
    // The file exists and can be read but holds plain text, so it is its content that gets
    // refused. Journal points to a different, new file, and the refusal must name the resumed one.
    resume.Resume = dir_.Write("notes.txt", "hello\n");
    resume.Journal = dir_.File("new.journal");
    try {
        plan::Prepare(resume, one, passwords);
        ADD_FAILURE() << "a file of no journal resumed";
    } catch (const plan::Refusal& e) {
        EXPECT_NE(std::string::npos, e.Text.find("notes.txt")) << e.Text;
    }
}

TEST_F(PlanTest, HttpsCamerasGetTheKnownCamerasInAPrivateFolder) {
    plan::Passwords passwords;
    plan::Choices choices;
    // Neither state nor tarnwick exists yet, so Prepare has to create both folders.
    choices.KnownCameras = dir_.File("state/tarnwick/known_cameras");
    fleet::Target https;
    std::string why;
    ASSERT_TRUE(fleet::ParseTarget("https://127.0.0.1:9", https, why)) << why;
    ASSERT_NE(nullptr, plan::Prepare(choices, {https}, passwords));
    const auto folder = std::filesystem::path(choices.KnownCameras).parent_path();
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // Masking with perms::all keeps the special bits in the comparison too, so the mode must be
    // exactly 0700. A folder made with 0777 under a umask of 022 would have 0755 and fail.
    EXPECT_EQ(std::filesystem::perms::owner_all,
              std::filesystem::status(folder).permissions() & std::filesystem::perms::all);
}

}  // namespace
