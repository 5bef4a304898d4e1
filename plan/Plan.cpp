/*
 * Turns a user's choices into a run over a set of cameras. Refusals checks the choices against
 * each other, and Prepare builds a Run from them: its options, journal, passwords and known
 * cameras. Start then resolves the names, applies a resumed journal and drives the runner, all on
 * the run's own thread. Other threads look in through Snapshots and LastNotice, which share lock_
 * with that thread, and Finish waits for the end. The small parsers at the top serve both the
 * checks and the building of the options, so the two cannot disagree about a text.
 */
#include "plan/Plan.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>

#include "camera/Address.h"
#include "net/Tls.h"
#include "plan/InputFile.h"
#include "platform/Rate.h"

namespace plan {
namespace {

// "3" or "10%": the count and whether it is a share; nothing when it does not read.
std::optional<std::pair<int, bool>> ReadMaxFailures(const std::string& text) {
    std::string number = text;
    if (number.empty()) return std::nullopt;
    const bool percent = number.back() == '%';
    if (percent) number.pop_back();
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(number, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // used must cover the whole number, so "3x" fails. The digit test turns away " 3" and "+3",
    // which stoi accepts. For "%" nothing is left, and the empty test comes first so that
    // number[0] is read only when there is one.
    if (number.empty() || used != number.size() || value < 1 || (percent && value > 100) ||
        !std::isdigit(static_cast<unsigned char>(number[0]))) {
        return std::nullopt;
    }
    return std::make_pair(value, percent);
}

// Makes the missing folders of dir, each readable by its owner alone (which cameras a user
// trusts is nobody else's business); one that exists is left as it is.
void MakePrivateFolders(const std::filesystem::path& dir) {
    std::filesystem::path path;
    for (const auto& part : dir) {
        // mkdir makes only the last folder of a path, so the path grows part by part: for a/b/c it
        // tries a, then a/b, then a/b/c. An empty dir has no parts and makes nothing.
        path /= part;
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Refusal{"cannot make the folder " + path.string() + ": " + std::strerror(errno)};
        }
    }
}

}  // namespace

// Reads the list item by item, and one bad item refuses the whole text. "1,10%,50%,100%" gives a
// count of 1, then shares of 10, 50 and 100.
std::optional<std::vector<fleet::WaveSize>> WavesOf(const std::string& text) {
    constexpr size_t kMostWaves = 100;
    constexpr int kMostCameras = 1000000;
    std::vector<fleet::WaveSize> sizes;
    size_t at = 0;
    // The test is <= so that a final comma, as in "1,", still yields an empty item after it, which
    // is refused; an empty text is refused the same way.
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        std::string item = text.substr(at, comma - at);
        at = comma + 1;
        fleet::WaveSize size;
        size.Percent = !item.empty() && item.back() == '%';
        if (size.Percent) item.pop_back();
        // Digits alone rule out signs and spaces, and at most seven of them keep stoi below from
        // overflowing.
        if (item.empty() || item.size() > 7 || !std::all_of(item.begin(), item.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return std::nullopt;
        }
        size.Value = std::stoi(item);
        if (size.Value < 1 || size.Value > (size.Percent ? 100 : kMostCameras)) {
            return std::nullopt;
        }
        // Sizes are cumulative: one of the same kind must add to the one before, and nothing
        // adds to all of the cameras. A count after a share (or the reverse) is measured once
        // the cameras are known; one that adds none makes no wave.
        if (!sizes.empty()) {
            const fleet::WaveSize& before = sizes.back();
            if (before.Percent && before.Value == 100) return std::nullopt;
            // "5,3" and "10%,10%" end here, while "10,10%" passes because a count and a share
            // cannot be compared yet.
            if (before.Percent == size.Percent && size.Value <= before.Value) return std::nullopt;
        }
        sizes.push_back(size);
        if (sizes.size() > kMostWaves) return std::nullopt;
    }
    return sizes;
}

// "90s" gives 90 * 1000 = 90000 ms and "2h" gives 7200000. A text takes a single unit: "1h30m"
// fails the digit test.
std::optional<uint32_t> BakeOf(const std::string& text) {
    constexpr uint64_t kMostMs = 7ULL * 24 * 3600 * 1000;
    // At least one digit and the unit. Twelve characters leave at most 11 digits, and 99999999999
    // hours in milliseconds, about 3.6e17, still fits uint64_t, so the limit below is tested on a
    // product that has not wrapped.
    if (text.size() < 2 || text.size() > 12) return std::nullopt;
    const std::string number = text.substr(0, text.size() - 1);
    if (!std::all_of(number.begin(), number.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    uint64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1000;
            break;
        case 'm':
            unit = 60 * 1000;
            break;
        case 'h':
            unit = 3600 * 1000;
            break;
        default:
            return std::nullopt;
    }
    const uint64_t ms = std::stoull(number) * unit;
    if (ms == 0 || ms > kMostMs) return std::nullopt;
    // The limit of 7 days is 604800000 ms, well inside 32 bits.
    return static_cast<uint32_t>(ms);
}

std::optional<uint64_t> RateOf(const std::string& text) {
    // No limit is the value 0, not an empty optional: Refusals lets it pass, and Prepare makes no
    // limiter for it.
    if (text.empty()) return 0;
    return platform::ParseRate(text);
}

// Goes through all the tests instead of stopping at the first that fails, so a caller can show the
// whole list. The order matters, because Prepare throws only the front one. The names in n are
// used for the messages alone.
std::vector<std::string> Refusals(const Choices& c, const Names& n) {
    std::vector<std::string> refused;
    if (c.PasswordStdin && c.HostsFile == "-") {
        refused.push_back(n.PasswordStdin + " and " + n.HostsFileStdin +
                          " both read standard input");
    }
    const bool update = c.Command == fleet::Action::Update;
    if (update && !c.Package.empty() && !c.Catalog.empty()) {
        refused.push_back(n.Package + " and " + n.Catalog +
                          " both say what to send: give one of them");
    }
    if (update && !c.Catalog.empty() && !c.ExpectVersion.empty()) {
        refused.push_back(n.ExpectVersion + " does not go with " + n.Catalog +
                          ": the catalog names each package's version");
    }
    if (update && c.UntilCurrent && c.Catalog.empty()) {
        refused.push_back(n.UntilCurrent + " needs " + n.Catalog);
    }
    // Verify or SkipCurrent alone is enough to give the expected version a use, so only the lack
    // of both is refused.
    if (!c.ExpectVersion.empty() && !c.Verify && !c.SkipCurrent) {
        refused.push_back(n.ExpectVersion + " needs " + n.Verify);
    }
    if (c.SkipCurrent && c.ExpectVersion.empty()) {
        refused.push_back(n.SkipCurrent + " needs " + n.ExpectVersion);
    }
    if (!c.MaxFailures.empty() && !ReadMaxFailures(c.MaxFailures)) {
        refused.push_back(
            n.MaxFailures +
            " takes a count (3) or a share of the cameras (10%, at most 100%): " + c.MaxFailures);
    }
    if (!c.WindowZone.empty() && c.Window.empty()) {
        refused.push_back(n.WindowZone + " needs " + n.Window);
    }
    if (!c.Window.empty()) {
        std::string error;
        // The parsed window is dropped here, as only the error counts, worded with the option
        // names in n. Prepare parses the text again to keep the result.
        if (!fleet::Window::Parse(c.Window, c.WindowZone, error, n.Window, n.WindowZone)) {
            refused.push_back(error);
        }
    }
    if (!c.Waves.empty() && !WavesOf(c.Waves)) {
        refused.push_back(n.Waves +
                          " takes increasing cumulative sizes, counts (at least 1) or shares "
                          "(1% to 100%), such as 1,10%,50%,100%: " +
                          c.Waves);
    }
    const bool waves = !c.Waves.empty() || c.CanaryPerProduct;
    if (c.Canary > 0 && waves) {
        refused.push_back(n.Canary + " and " + (c.Waves.empty() ? n.CanaryPerProduct : n.Waves) +
                          " both say which cameras go first: give one");
    }
    if (!c.Bake.empty() && !BakeOf(c.Bake)) {
        refused.push_back(n.Bake +
                          " takes a duration such as 90s, 10m or 2h (at most 7 days): " + c.Bake);
    }
    if (!c.Bake.empty() && !waves) {
        refused.push_back(n.Bake + " needs " + n.Waves + " or " + n.CanaryPerProduct);
    }
    if (c.PauseAfterCanary && c.Canary == 0 && !waves) {
        refused.push_back(n.PauseAfterCanary + " needs " + n.Canary + ", " + n.Waves + " or " +
                          n.CanaryPerProduct);
    }
    if (!RateOf(c.LimitRate)) {
        refused.push_back(n.LimitRate + " takes a rate such as 8MB/s: " + c.LimitRate);
    }
    if (!c.TlsFingerprint.empty() && net::NormalFingerprint(c.TlsFingerprint).empty()) {
        refused.push_back(n.TlsFingerprint +
                          " takes a certificate's SHA-256 fingerprint, 64 hex digits (colons "
                          "allowed): " +
                          c.TlsFingerprint);
    }
    if (c.TlsRefuseNew && (!c.TlsCa.empty() || !c.TlsFingerprint.empty())) {
        refused.push_back(n.TlsNew + " is for the known cameras; " + n.TlsCa + " and " +
                          n.TlsFingerprint + " keep none");
    }
    // The files last: each is opened (never waiting) to be checked.
    try {
        // A dry run may go without a package. An update that is not a dry run and has neither
        // catalog nor package gets here with an empty path, and the failed open becomes its
        // refusal.
        if (update && c.Catalog.empty() && !(c.DryRun && c.Package.empty())) {
            CheckInputFile("the package", c.Package, kMaxPackage);
        }
    } catch (const Refusal& r) {
        refused.push_back(r.Text);
    }
    try {
        if (!c.TlsCa.empty()) CheckCaFile(c.TlsCa);
    } catch (const Refusal& r) {
        refused.push_back(r.Text);
    }
    // This combination skipped the package check above, but Prepare matches a journal to resume by
    // the hash of its package, so it needs one.
    if (update && c.DryRun && c.Package.empty() && c.Catalog.empty() && !c.Resume.empty()) {
        refused.push_back(n.Resume + " needs " + n.Package + ": its journal is of one package");
    }
    if (c.Command == fleet::Action::Reset && !c.ResetConfirmed) {
        refused.push_back("reset erases every setting of the cameras: " + n.Yes);
    }
    return refused;
}

// Loads the catalog into a local object only to return all its errors, which Refusals does not
// look for. Prepare loads its own copy and throws just the first. The result is empty for commands
// other than Update and when no catalog is given.
std::vector<std::string> CatalogFaults(const Choices& c) {
    if (c.Command != fleet::Action::Update || c.Catalog.empty()) return {};
    fleet::Catalog catalog;
    if (catalog.Load(c.Catalog)) return {};
    return catalog.Errors();
}

// Copies the choices without judging them. A text that does not read falls back to a default, no
// waves or 0, so Refusals has to pass first, as Prepare makes sure. The catalog, hours, journal,
// limiter and known cameras are left for Prepare to fill in.
fleet::Options FleetOptions(const Choices& c) {
    fleet::Options o;
    o.Command = c.Command;
    o.PackagePath = c.Package;
    o.Jobs = c.Jobs;
    o.Verify = c.Verify;
    o.ExpectVersion = c.ExpectVersion;
    o.VerifyTimeoutMs = static_cast<uint32_t>(c.VerifyTimeoutSeconds * 1000);
    o.VerifyIntervalMs = static_cast<uint32_t>(c.VerifyIntervalSeconds * 1000);
    o.AdminUser = c.User;
    o.Auth = c.Auth;
    o.Canary = c.Canary;
    // An empty text yields nothing and leaves the defaults of Options in place; "10%" sets 10 and
    // true.
    if (const auto max = ReadMaxFailures(c.MaxFailures)) {
        o.MaxFailures = max->first;
        o.MaxFailuresPercent = max->second;
    }
    o.Retries = c.Retries;
    o.RetryDelayMs = static_cast<uint32_t>(c.RetryDelaySeconds * 1000);
    o.SkipCurrent = c.SkipCurrent;
    o.Products = c.Products;
    o.UntilCurrent = c.Command == fleet::Action::Update && c.UntilCurrent;
    // With exactly one product named, the cameras cannot be a mix; with none or several they can.
    // A catalog or AnyProduct turns the check off.
    o.OneProduct = c.Command == fleet::Action::Update && c.Catalog.empty() && !c.AnyProduct &&
                   c.Products.size() != 1;
    o.DryRun = c.Command == fleet::Action::Update && c.DryRun;
    if (c.Command == fleet::Action::Update) {
        o.Waves = WavesOf(c.Waves).value_or(std::vector<fleet::WaveSize>{});
        o.CanaryPerProduct = c.CanaryPerProduct;
        o.BakeMs = c.Bake.empty() ? 0 : BakeOf(c.Bake).value_or(0);
        o.PauseAfterFirstWave = c.PauseAfterCanary;
    }
    // Has to follow the assignments above, which would otherwise put the values back.
    if (o.DryRun) {
        // Every camera is read: a failed read halts nothing, no canary holds the rest back; the
        // waves are labelled, never waited for.
        o.Canary = 0;
        o.MaxFailures = 0;
        o.BakeMs = 0;
        o.PauseAfterFirstWave = false;
    }
    o.Tls.CaFile = c.TlsCa;
    o.Tls.PinnedFingerprint = c.TlsFingerprint;
    o.Tls.RefuseFirstContact = c.TlsRefuseNew;
    return o;
}

// error is written only on failure, with what at its start; the empty result tells the caller to
// read it.
std::optional<discovery::Outlet> AimedOutlet(const std::string& text, const std::string& what,
                                             std::string& error) {
    std::string host;
    uint16_t port = discovery::DefaultPort;
    if (!discovery::ParseTarget(text.c_str(), host, port)) {
        error = what + " is not a dotted IPv4 address with an optional :port: " + text;
        return std::nullopt;
    }
    discovery::Outlet outlet;
    inet_pton(AF_INET, host.c_str(), &outlet.Destination);
    outlet.Port = port;
    return outlet;
}

// Fills settled and earlier index for index with targets. Entries already in settled are kept and
// their targets passed over; Start hands in those from the name lookup. For the others, the
// camera's last outcome may settle it. If not, its entries are replayed to learn whether an
// earlier upload may still matter.
void Resumed(const journal::Contents& contents, const std::vector<fleet::Target>& targets,
             std::vector<std::optional<fleet::Settled>>& settled,
             std::vector<std::optional<fleet::Earlier>>& earlier, bool successSettles) {
    const std::vector<journal::CameraState> states = journal::LastStates(contents.Entries);
    earlier.assign(targets.size(), std::nullopt);
    settled.resize(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        if (settled[i]) continue;
        // Done earlier: its last outcome is success or current.
        for (const journal::CameraState& state : states) {
            if (state.Host != targets[i].Host || state.Port != targets[i].Port) continue;
            if (!state.LastOutcome) break;
            const auto outcome = fleet::OutcomeFromName(state.LastOutcome->Outcome);
            // An outcome name that is not known gives an empty optional, which equals neither
            // value, so the camera stays unsettled. Start passes successSettles as false for
            // UntilCurrent: a success may then be just one step of a path, and only Current
            // settles.
            if (outcome != fleet::Outcome::Current &&
                !(successSettles && outcome == fleet::Outcome::Success)) {
                break;
            }
            const journal::Entry& e = *state.LastOutcome;
            settled[i] = fleet::Settled{
                *outcome, fleet::kDoneEarlier,       e.Version, e.VersionAfter, e.Product, e.Build,
                false,    fleet::Reason::DoneEarlier};
            break;
        }
        if (settled[i]) continue;
        std::optional<fleet::Earlier> maybe;
        int beganAttempt = 0;
        // Follows the entries in journal order, with maybe holding what is known so far. Began for
        // attempt 1 and then Started for attempt 2 leaves nothing, as that upload was not whole.
        // With a Sent between them, Delivered is true and the earlier upload is kept.
        for (const journal::Entry& e : contents.Entries) {
            if (e.Host != targets[i].Host || e.Port != targets[i].Port) continue;
            switch (e.Kind) {
                case journal::Event::Started:
                    // A retry follows only an upload the camera cannot have whole.
                    if (maybe && !maybe->Delivered && e.Attempt > beganAttempt) maybe.reset();
                    break;
                case journal::Event::Began:
                    maybe = fleet::Earlier{false, e.Version};
                    beganAttempt = e.Attempt;
                    break;
                case journal::Event::Delivered:
                case journal::Event::Sent:
                    // Covers a delivery with no Began standing before it, whose upload must count
                    // all the same.
                    if (!maybe) maybe = fleet::Earlier{true, e.Version};
                    maybe->Delivered = true;
                    break;
                case journal::Event::Outcome:
                    // A failure ended that try (a resume works on the camera again); a stop did
                    // not show where the package stands.
                    if (fleet::OutcomeFromName(e.Outcome) != fleet::Outcome::Interrupted) {
                        maybe.reset();
                    }
                    break;
            }
        }
        earlier[i] = maybe;
    }
}

// Builds the records from the journal alone, one for each camera state, without a runner. They are
// all at Stage::Done, and an unfinished camera shows as Interrupted.
std::vector<fleet::Record> JournalRecords(const journal::Contents& contents) {
    std::vector<fleet::Record> records;
    for (const journal::CameraState& state : journal::LastStates(contents.Entries)) {
        fleet::Record r;
        r.Camera.Host = state.Host;
        r.Camera.Port = state.Port;
        r.Command = fleet::Action::Update;
        if (state.Last.Scheme == "https") r.Camera.Scheme = fleet::Scheme::Https;
        r.Phase = fleet::Stage::Done;
        r.Attempts = state.Last.Attempt;
        // The latest fields the camera's entries carry.
        const journal::Entry& e = state.LastOutcome ? *state.LastOutcome : state.Last;
        r.Version = e.Version;
        r.VersionAfter = e.VersionAfter;
        r.Product = e.Product;
        r.Build = e.Build;
        r.Package = e.Package;
        r.Wave = e.Wave;
        if (state.LastOutcome && state.LastOutcome->Line == state.Last.Line) {
            r.Result = fleet::OutcomeFromName(e.Outcome).value_or(fleet::Outcome::Failure);
            r.Message = e.Message;
            r.Why = fleet::ReasonFromWord(e.Reason).value_or(fleet::Reason::None);
        } else {
            r.Result = fleet::Outcome::Interrupted;
            r.Message = std::string("No outcome; last: ") + journal::EventName(state.Last.Kind);
            r.Why = fleet::Reason::NoOutcome;
        }
        records.push_back(std::move(r));
    }
    return records;
}

// Builds a run that is ready for Start. Throws a Refusal for choices that cannot be used and
// NotWritten when the journal cannot be opened, and returns null when a password callback gives no
// password. The journal is opened before the passwords are asked for, so a user is not questioned
// for a run that the journal would refuse.
std::unique_ptr<Run> Prepare(const Choices& choices, std::vector<fleet::Target> targets,
                             Passwords& passwords, StopToken stop) {
    const std::vector<std::string> refused = Refusals(choices);
    if (!refused.empty()) throw Refusal{refused.front()};
    std::unique_ptr<Run> run(new Run);
    // A token that can never stop is replaced by the run's own, so that the run still has a source
    // to stop it.
    run->token_ = stop.CanStop() ? stop : run->stop_.Token();
    // A reference into the run. The pointers stored in it below lead to the run's own members, so
    // the Run must outlive the thread that uses them; its destructor joins that thread for this
    // reason.
    fleet::Options& options = run->options_;
    options = FleetOptions(choices);

    // A dry run writes no journal: a Resume journal is only read.
    if (!options.DryRun) {
        // Without a separate Journal, the run goes on writing in the journal it resumes.
        run->journalPath_ = choices.Journal.empty() ? choices.Resume : choices.Journal;
    }
    if (options.Command == fleet::Action::Update && !choices.Catalog.empty()) {
        run->catalog_ = std::make_unique<fleet::Catalog>();
        if (!run->catalog_->Load(choices.Catalog)) {
            const std::vector<std::string>& faults = run->catalog_->Errors();
            throw Refusal{faults.empty() ? "the catalog " + choices.Catalog + " cannot be used"
                                         : faults.front()};
        }
        options.PackageCatalog = run->catalog_.get();
    }
    // A dry run tells what would be done at once, whatever the hours.
    if (!choices.Window.empty() && !options.DryRun) {
        std::string error;
        run->hours_ = fleet::Window::Parse(choices.Window, choices.WindowZone, error);
        if (!run->hours_) throw Refusal{error};
        options.Hours = &*run->hours_;
    }
    journal::Header header;
    journal::Contents written;
    if (!run->journalPath_.empty() || !choices.Resume.empty()) {
        std::string error;
        // A catalog's run is journalled as the run of that catalog file.
        const std::string& described =
            options.PackageCatalog != nullptr ? choices.Catalog : options.PackagePath;
        if (!journal::DescribePackage(described, options.ExpectVersion, header, error)) {
            throw Refusal{error};
        }
    }
    if (!run->journalPath_.empty()) {
        std::string error;
        // One run at a time, for one package: held until the run ends.
        const journal::Writer::Opened opened =
            run->journal_.Open(run->journalPath_, header, written, error);
        // A journal of another package is a wrong choice, while any other failure to open is about
        // writing; the two exception types let the caller tell them apart.
        if (opened == journal::Writer::Opened::OtherPackage) throw Refusal{error};
        if (opened != journal::Writer::Opened::Yes) throw NotWritten{error};
        options.Journal = &run->journal_;
    }
    if (!choices.Resume.empty()) {
        // When the resumed journal is the one just opened, its entries are already in written and
        // Open has compared the package. Only a different file is read here, and then it must pass
        // the same comparison by hash.
        journal::Contents contents = written;
        if (choices.Resume != run->journalPath_) {
            std::string error;
            if (!journal::ReadFile(choices.Resume, contents, error)) throw Refusal{error};
            if (contents.Foreign) {
                throw Refusal{"the file " + choices.Resume + " is not a journal"};
            }
            if (!contents.Head) {
                throw Refusal{"the journal " + choices.Resume +
                              " has no header naming its package (an older journal); it "
                              "cannot be resumed"};
            }
            if (contents.Head->Sha256 != header.Sha256) {
                throw Refusal{"the journal " + choices.Resume + " is for the package " +
                              journal::PackageName(*contents.Head) + ", not " +
                              journal::PackageName(header)};
            }
        }
        run->resumed_ = std::move(contents);
    }
    if (const uint64_t rate = RateOf(choices.LimitRate).value_or(0); rate > 0) {
        run->limiter_ = std::make_unique<rate::Limiter>(rate);
        options.Limiter = run->limiter_.get();
    }

    // Without a callback the password is empty and the run goes on; a callback that returns
    // nothing gives the run up.
    const std::optional<std::string> admin =
        passwords.Admin ? passwords.Admin(options.AdminUser) : std::string();
    if (!admin) return nullptr;
    options.AdminPassword = *admin;
    options.MakerUser = passwords.MakerUser;
    if (options.Command == fleet::Action::Update && !options.MakerUser.empty() && passwords.Maker) {
        const std::optional<std::string> maker = passwords.Maker(options.MakerUser);
        if (!maker) return nullptr;
        options.MakerPassword = *maker;
    }

    const bool https = std::any_of(targets.begin(), targets.end(), [](const fleet::Target& t) {
        return t.Scheme == fleet::Scheme::Https;
    });
    // A CA file or a given fingerprint takes the place of the known cameras, so with either one
    // the file is neither needed nor opened.
    if (https && choices.TlsCa.empty() && choices.TlsFingerprint.empty()) {
        const std::filesystem::path file = choices.KnownCameras.empty()
                                               ? camera::KnownCameras::DefaultPath()
                                               : std::filesystem::path(choices.KnownCameras);
        if (file.empty()) {
            throw Refusal{
                "https cameras need the known_cameras file, but neither XDG_STATE_HOME nor HOME "
                "is set; or give --tls-ca or --tls-fingerprint"};
        }
        // For a bare file name the parent path is empty and no folder is made.
        MakePrivateFolders(file.parent_path());
        run->known_ = std::make_unique<camera::KnownCameras>(file);
        // A file that cannot be read as known cameras stops the run: trust never starts over.
        const std::string problem = run->known_->Problem();
        if (!problem.empty()) throw Refusal{"known cameras: " + problem};
        options.Tls.Known = run->known_.get();
    }
    run->targets_ = std::move(targets);
    return run;
}

// The thread uses this object's members until it ends, and destroying a std::thread that is still
// joinable would terminate the process.
Run::~Run() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

// Call it at most once for a run: assigning to thread_ while it is joinable terminates the
// process. The name lookups and the proxy check happen on the new thread, so the caller does not
// wait for them.
void Run::Start(Changed changed, bool stopProxyCheck) {
    thread_ = std::thread([this, changed = std::move(changed), stopProxyCheck] {
        // A copy, because it is changed below and then moved into the runner, while options_ stays
        // as Prepare left it.
        fleet::Options options = options_;
        // Without stopProxyCheck an empty token goes in, so stopping the run does not cut the
        // proxy check short.
        options.Proxy = camera::DetectProxy(stopProxyCheck ? token_ : StopToken{});
        // Each name looked up once, before the runner takes the targets with their addresses.
        std::vector<fleet::Target> named = targets_;
        std::vector<std::optional<fleet::Settled>> settled = fleet::SettleByName(named, token_);
        std::vector<std::optional<fleet::Earlier>> earlier;
        if (resumed_) {
            Resumed(*resumed_, named, settled, earlier, !options.UntilCurrent);
            // The run it resumes paused after its first wave: that wave was done, whether or
            // not its cameras are settled (a path's steps are read again).
            const bool paused = std::any_of(
                resumed_->Entries.begin(), resumed_->Entries.end(), [](const journal::Entry& e) {
                    return e.Kind == journal::Event::Outcome &&
                           e.Reason == fleet::ReasonWord(fleet::Reason::Paused);
                });
            // Has to be settled before the options move into the runner below.
            if (paused) options.PauseAfterFirstWave = false;
        }
        fleet::Runner* runner = nullptr;
        {
            // Snapshots may look at runner_ from another thread at any moment, so it is set under
            // the lock. The plain pointer lets this thread go on without holding lock_, which
            // would otherwise block Snapshots for the whole run.
            std::lock_guard<std::mutex> hold(lock_);
            runner_ = std::make_unique<fleet::Runner>(std::move(options), named, token_, changed);
            runner = runner_.get();
        }
        runner->SetNotice([this](const fleet::Notice& notice) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                lastNotice_ = notice;
            }
            // Called after the lock is released: a callback that asks for LastNotice or Snapshots
            // would otherwise deadlock, as std::mutex is not recursive.
            if (notice_) notice_(notice);
        });
        // Both loops come before Run(), so that the runner knows what is settled or still open
        // from an earlier run before it starts work. Without a resumed journal, earlier is empty
        // and the second loop does nothing.
        for (size_t i = 0; i < settled.size() && i < runner->Size(); ++i) {
            if (settled[i]) runner->Settle(i, *settled[i]);
        }
        for (size_t i = 0; i < earlier.size() && i < runner->Size(); ++i) {
            if (earlier[i]) runner->FollowEarlier(i, *earlier[i]);
        }
        runner->Run();
        journalError_ = runner->JournalError();
        mixed_ = runner->MixedProducts();
        // A dry run read every camera: it refuses what the update would refuse.
        if (options.DryRun && options.OneProduct && mixed_.empty()) {
            std::map<std::string, size_t> seen;
            for (const fleet::Record& r : runner->Snapshots()) {
                if (!r.Product.empty() && r.Why != fleet::Reason::OtherProduct) ++seen[r.Product];
            }
            if (seen.size() > 1) mixed_.assign(seen.begin(), seen.end());
        }
        // Stored last, so a thread that reads true here finds journalError_ and mixed_ complete.
        done_.store(true);
    });
}

fleet::Notice Run::LastNotice() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lastNotice_;
}

// Empty when no mix was found. Otherwise each product is listed with its number of cameras: the
// pairs (A, 3) and (B, 1) read "A (3), B (1)". mixed_ is read without the lock, so call this once
// the thread is done.
std::string Run::Refused(const Names& names) const {
    if (mixed_.empty()) return {};
    std::string text = names.Package + " fits one product; the cameras report ";
    for (size_t i = 0; i < mixed_.size(); ++i) {
        if (i > 0) text += ", ";
        text += mixed_[i].first + " (" + std::to_string(mixed_[i].second) + ")";
    }
    return text + ": narrow with " + names.Product + " or say " + names.AnyProduct;
}

// Empty until the thread has made its runner, which happens only after the name lookups.
std::vector<fleet::Record> Run::Snapshots() const {
    std::lock_guard<std::mutex> hold(lock_);
    return runner_ ? runner_->Snapshots() : std::vector<fleet::Record>{};
}

// Waits for the thread, so the records are final. On a run that was never started there is nothing
// to join and the result is empty.
std::vector<fleet::Record> Run::Finish() {
    if (thread_.joinable()) thread_.join();
    return Snapshots();
}

}  // namespace plan
