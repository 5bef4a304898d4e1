#include "workers/Fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "camera/Commands.h"
#include "camera/HttpCGI.h"
#include "camera/Version.h"
#include "platform/Clock.h"
#include "workers/RetryPolicy.h"
#include "workers/Window.h"

namespace fleet {

// What a worker shares with Stop about the camera it works on.
struct Runner::Slot {
    std::atomic<uint64_t> Bytes{0};
    std::atomic<int32_t> Progress{0};
    std::chrono::steady_clock::time_point Start;
    // Its first start is in the journal, written as it was dispatched.
    bool StartNoted = false;
    // With a catalog: the entry of the step under way, the steps done, and the file names sent.
    const Catalog::Entry* Entry = nullptr;
    int Steps = 0;
    std::string Sent;
    // The version read before the step under way, after the first: the journal's, so that a
    // resumed run follows the step that may have reached the camera. Under the runner's lock.
    std::string StepVersion;
};

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Runner::Runner(Options options, std::vector<Target> targets, StopToken stop,
               std::function<void(size_t, const Record&)> changed)
    : options_(std::move(options)), changed_(std::move(changed)), stop_(stop) {
    records_.resize(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        records_[i].Camera = std::move(targets[i]);
        records_[i].Command = options_.Command;
        slots_.push_back(std::make_unique<Slot>());
    }
    if (options_.Jobs < 1) options_.Jobs = 1;
}

Runner::~Runner() {
    explicit_bzero(options_.AdminPassword.data(), options_.AdminPassword.size());
    explicit_bzero(options_.MakerPassword.data(), options_.MakerPassword.size());
}

void Runner::Settle(size_t index, const Settled& settled) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Record& r = records_[index];
        r.Version = settled.Version;
        r.VersionAfter = settled.VersionAfter;
        r.Product = settled.Product;
        r.Build = settled.Build;
        r.Result = settled.Result;
        r.Message = settled.Message;
        r.Why = settled.Why;
        r.Phase = Stage::Done;
    }
    if (settled.Journal) Note(index, journal::Event::Outcome);
}

void Runner::FollowEarlier(size_t index, const Earlier& earlier) {
    earlier_.resize(records_.size());
    earlier_[index] = earlier;
}

void Runner::Run() {
    const bool update = options_.Command == Action::Update;
    std::vector<size_t> pending;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (Snapshot(i).Result == Outcome::Pending) pending.push_back(i);
    }
    // One package for all: every camera's product is read before the first upload of any wave.
    const bool survey = update && options_.OneProduct && !options_.DryRun &&
                        options_.PackageCatalog == nullptr && !pending.empty();
    // Reads before any upload wait for the hours too; after a stop meanwhile no camera is read.
    const bool readFirst = survey || (update && options_.CanaryPerProduct && !options_.DryRun);
    if ((!readFirst || WaitForHours()) && (!survey || Survey(pending))) {
        if (update && (!options_.Waves.empty() || options_.CanaryPerProduct)) {
            RunWaves();
        } else {
            RunCanary();
        }
    }
    // Cameras that no worker took: after a stop, a halt or a failed journal write.
    int halted = 0;
    {
        std::lock_guard<std::mutex> guard(dispatch_);
        halted = haltedAfter_;
    }
    for (size_t i = 0; i < records_.size(); ++i) {
        if (Snapshot(i).Result != Outcome::Pending) continue;
        if (stop_.StopRequested()) {
            Finish(i, Outcome::Interrupted, Reason::InterruptedBeforeStart, kNotStarted);
        } else if (JournalFailed()) {
            Finish(i, Outcome::Skipped, Reason::JournalFailed, kJournalStopped);
        } else {
            Finish(
                i, Outcome::Skipped, Reason::Halted,
                kHaltedPrefix + std::to_string(halted) + (halted == 1 ? " failure" : " failures"));
        }
    }
}

void Runner::RunCanary() {
    std::vector<size_t> pending;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (Snapshot(i).Result == Outcome::Pending) pending.push_back(i);
    }
    // Before a pause the canary is the first cameras of the list, so that a resumed run finds
    // it done and goes on with the rest; else the first of those still to do.
    std::vector<size_t> canary;
    if (options_.PauseAfterFirstWave) {
        for (size_t i = 0; i < std::min(options_.Canary, records_.size()); ++i) {
            if (Snapshot(i).Result == Outcome::Pending) canary.push_back(i);
        }
    } else {
        canary.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                             options_.Canary, pending.size())));
    }
    if (!canary.empty()) {
        RunPhase(canary);
        const bool passed = std::all_of(canary.begin(), canary.end(), [&](size_t i) {
            const Outcome o = Snapshot(i).Result;
            return o == Outcome::Success || o == Outcome::Current;
        });
        pending.erase(std::remove_if(pending.begin(), pending.end(),
                                     [&](size_t i) {
                                         return std::find(canary.begin(), canary.end(), i) !=
                                                canary.end();
                                     }),
                      pending.end());
        if (!passed && !stop_.StopRequested()) {
            for (size_t i : pending)
                Finish(i, Outcome::Skipped, Reason::CanaryFailed, kCanaryFailed);
            pending.clear();
        }
        if (passed && options_.PauseAfterFirstWave && !stop_.StopRequested() && !JournalFailed()) {
            Pause();
            return;
        }
    }
    RunPhase(std::move(pending));
}

void Runner::RunWaves() {
    const std::vector<std::vector<size_t>> waves = PlanWaves();
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (size_t k = 0; k < waves.size(); ++k) {
            for (size_t i : waves[k]) records_[i].Wave = std::to_string(k + 1);
        }
    }
    if (stop_.StopRequested()) return;
    if (options_.DryRun) {
        std::vector<size_t> all;
        for (const auto& wave : waves) {
            for (size_t i : wave) {
                if (Snapshot(i).Result == Outcome::Pending) all.push_back(i);
            }
        }
        RunPhase(std::move(all));
        return;
    }
    for (size_t k = 0; k < waves.size(); ++k) {
        std::vector<size_t> queue;
        for (size_t i : waves[k]) {
            if (Snapshot(i).Result == Outcome::Pending) queue.push_back(i);
        }
        // Done in an earlier run: neither run nor baked again.
        if (queue.empty()) continue;
        {
            // Failures and the limit are counted per wave.
            std::lock_guard<std::mutex> guard(dispatch_);
            failures_ = 0;
            started_ = 0;
            haltedAfter_ = 0;
        }
        RunPhase(queue);
        if (stop_.StopRequested() || JournalFailed()) return;
        bool passed = false;
        {
            std::lock_guard<std::mutex> guard(dispatch_);
            passed = haltedAfter_ == 0 && (options_.MaxFailures > 0 || failures_ == 0);
        }
        if (passed && options_.BakeMs > 0) passed = Bake(k + 1, queue);
        if (stop_.StopRequested() || JournalFailed()) return;
        if (!passed) {
            const std::string message = "Not started: wave " + std::to_string(k + 1) + " failed";
            for (size_t later = k + 1; later < waves.size(); ++later) {
                for (size_t i : waves[later]) {
                    if (Snapshot(i).Result == Outcome::Pending) {
                        Finish(i, Outcome::Skipped, Reason::WaveFailed, message);
                    }
                }
            }
            return;
        }
        if (k == 0 && options_.PauseAfterFirstWave) {
            Pause();
            return;
        }
    }
}

std::vector<std::vector<size_t>> Runner::PlanWaves() {
    const size_t n = records_.size();
    std::vector<size_t> order;
    size_t first = 0;
    if (options_.CanaryPerProduct) {
        std::vector<size_t> pending;
        std::vector<std::string> product(n);
        for (size_t i = 0; i < n; ++i) {
            const Record r = Snapshot(i);
            if (r.Result == Outcome::Pending) {
                pending.push_back(i);
            } else {
                product[i] = r.Product;
            }
        }
        const std::vector<std::string> read = ReadProducts(pending);
        for (size_t k = 0; k < pending.size(); ++k) product[pending[k]] = read[k];
        // The first camera of each product (of those admitted) goes first; a camera that could
        // not be read goes later, where its own work fails or finds it.
        const auto& admitted = options_.Products;
        std::vector<std::string> seen;
        std::vector<size_t> rest;
        for (size_t i = 0; i < n; ++i) {
            const std::string& p = product[i];
            const bool leads = !p.empty() &&
                               (admitted.empty() ||
                                std::find(admitted.begin(), admitted.end(), p) != admitted.end()) &&
                               std::find(seen.begin(), seen.end(), p) == seen.end();
            if (leads) {
                seen.push_back(p);
                order.push_back(i);
            } else {
                rest.push_back(i);
            }
        }
        first = order.size();
        order.insert(order.end(), rest.begin(), rest.end());
    } else {
        for (size_t i = 0; i < n; ++i) order.push_back(i);
    }
    // The cumulative sizes as counts; one that adds no camera makes no wave, and the cameras
    // beyond the last size are one more wave.
    std::vector<size_t> bounds;
    if (first > 0) bounds.push_back(first);
    for (const WaveSize& size : options_.Waves) {
        const uint64_t value = static_cast<uint64_t>(size.Value);
        const uint64_t count = size.Percent ? (value * n + 99) / 100 : value;
        const size_t bound = static_cast<size_t>(std::min<uint64_t>(count, n));
        if (bound > (bounds.empty() ? 0 : bounds.back())) bounds.push_back(bound);
    }
    if (bounds.empty() || bounds.back() < n) bounds.push_back(n);
    std::vector<std::vector<size_t>> waves;
    size_t from = 0;
    for (size_t bound : bounds) {
        if (bound <= from) continue;
        waves.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(from),
                           order.begin() + static_cast<std::ptrdiff_t>(bound));
        from = bound;
    }
    return waves;
}

std::vector<std::string> Runner::ReadProducts(const std::vector<size_t>& queue) {
    std::vector<std::string> found(queue.size());
    std::atomic<size_t> next{0};
    const auto read = [&] {
        for (size_t k = next++; k < queue.size() && !stop_.StopRequested(); k = next++) {
            const auto session = options_.Auth == camera::AuthMode::Basic
                                     ? nullptr
                                     : std::make_shared<camera::DigestSession>();
            THttpCGI admin(stop_);
            Prepare(admin, Snapshot(queue[k]).Camera, false, session);
            camera::Info info;
            camera::QueryResult last;
            if (ReadVersion(admin, info, last)) found[k] = info.ProdNbr;
        }
    };
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.Jobs), queue.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < count; ++i) readers.emplace_back(read);
    for (std::thread& t : readers) t.join();
    return found;
}

namespace {

// "10m", "2h", "90s": the shortest whole unit of a bake.
std::string BakeText(uint32_t ms) {
    if (ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
    if (ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
    return std::to_string((ms + 999) / 1000) + "s";
}

}  // namespace

bool Runner::Bake(size_t wave, const std::vector<size_t>& cameras) {
    std::vector<size_t> baked;
    for (size_t i : cameras) {
        if (Snapshot(i).Result == Outcome::Success) baked.push_back(i);
    }
    if (baked.empty()) return true;
    const auto until = platform::WallNow() + std::chrono::milliseconds(options_.BakeMs);
    const std::time_t end = std::chrono::system_clock::to_time_t(until);
    std::tm local{};
    char clock[8] = "?";
    if (localtime_r(&end, &local) != nullptr) std::strftime(clock, sizeof clock, "%H:%M", &local);
    Say(Notice{Notice::Kind::Baking,
               "Baking wave " + std::to_string(wave) + " until " + clock + " (" +
                   BakeText(options_.BakeMs) + ")",
               static_cast<int64_t>(end)});
    platform::SleepUnless(options_.BakeMs, [this] { return stop_.StopRequested(); });
    Say(Notice{});
    if (stop_.StopRequested()) return false;
    std::atomic<bool> passed{true};
    std::atomic<size_t> next{0};
    const auto check = [&] {
        for (size_t k = next++; k < baked.size() && !stop_.StopRequested(); k = next++) {
            const size_t index = baked[k];
            const Record r = Snapshot(index);
            const auto session = options_.Auth == camera::AuthMode::Basic
                                     ? nullptr
                                     : std::make_shared<camera::DigestSession>();
            THttpCGI admin(stop_);
            Prepare(admin, r.Camera, false, session);
            camera::Info info;
            camera::QueryResult last;
            if (!ReadVersion(admin, info, last)) {
                passed = false;
                Fail(index, Reason::GoneAfterBake,
                     last.Error.empty() ? std::string(kGoneAfterBake)
                                        : std::string(kGoneAfterBake) + ": " + last.Error,
                     last.Status, false);
                continue;
            }
            // Back on the version it had before, or on any other than the one it was verified
            // at: the update did not hold.
            const std::string version = camera::VersionText(info);
            if (version == r.Version || (!r.VersionAfter.empty() && version != r.VersionAfter)) {
                passed = false;
                const std::string verified =
                    r.VersionAfter.empty() ? std::string() : ", not " + r.VersionAfter;
                Finish(index, Outcome::Failure, Reason::Reverted,
                       version == r.Version
                           ? "Back on its old version " + version + " after the bake" + verified
                           : "Runs " + version + " after the bake" + verified);
            }
        }
    };
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.Jobs), baked.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < count; ++i) readers.emplace_back(check);
    for (std::thread& t : readers) t.join();
    return passed.load() && !stop_.StopRequested();
}

void Runner::Pause() {
    bool any = false;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (Snapshot(i).Result != Outcome::Pending) continue;
        Finish(i, Outcome::Skipped, Reason::Paused, kPaused);
        any = true;
    }
    if (any) Say(Notice{Notice::Kind::Paused, "Paused after the first wave", 0});
}

void Runner::RunPhase(std::vector<size_t> queue) {
    {
        std::lock_guard<std::mutex> guard(dispatch_);
        queue_ = std::move(queue);
        next_ = 0;
    }
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.Jobs), queue_.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { Work(); });
    for (std::thread& t : workers) t.join();
}

bool Runner::Survey(const std::vector<size_t>& queue) {
    {
        // A lone camera is one product: it is not asked twice.
        std::lock_guard<std::mutex> guard(lock_);
        if (queue.empty() || (queue.size() == 1 && products_.empty())) return true;
    }
    // A camera that cannot be read now fails in its own work, as it would have.
    const std::vector<std::string> found = ReadProducts(queue);
    const auto& admitted = options_.Products;
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& product : found) {
        if (product.empty()) continue;
        if (!admitted.empty() &&
            std::find(admitted.begin(), admitted.end(), product) == admitted.end()) {
            continue;
        }
        ++products_[product];
    }
    if (products_.size() <= 1) return true;
    mixed_ = true;
    for (Record& r : records_) {
        if (r.Result != Outcome::Pending) continue;
        r.Result = Outcome::Skipped;
        r.Why = Reason::MixedProducts;
        r.Message = "Not started: the cameras report more than one product";
        r.Phase = Stage::Done;
    }
    return false;
}

std::vector<std::pair<std::string, size_t>> Runner::MixedProducts() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!mixed_) return {};
    return {products_.begin(), products_.end()};
}

std::string Runner::JournalError() const {
    std::lock_guard<std::mutex> guard(lock_);
    return journalError_;
}

Record Runner::Snapshot(size_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    Record record = records_[index];
    record.Bytes = slots_[index]->Bytes.load();
    record.Progress = slots_[index]->Progress.load();
    if (record.Result == Outcome::Pending && record.Phase != Stage::Waiting) {
        record.Seconds = SecondsSince(slots_[index]->Start);
    }
    return record;
}

std::vector<Record> Runner::Snapshots() const {
    std::vector<Record> all;
    for (size_t i = 0; i < records_.size(); ++i) all.push_back(Snapshot(i));
    return all;
}

bool Runner::WaitForHours() {
    if (options_.Hours == nullptr) return !stop_.StopRequested();
    std::lock_guard<std::mutex> waiting(hours_);
    const auto stopped = [this] { return stop_.StopRequested(); };
    bool told = false;
    while (!stopped()) {
        const Window::Time now = platform::WallNow();
        if (options_.Hours->Allows(now)) break;
        const Window::Time opening = options_.Hours->NextOpening(now);
        if (!told) {
            const Window& hours = *options_.Hours;
            Notice notice;
            notice.What = Notice::Kind::OutsideHours;
            notice.Text = "Outside the hours " + hours.Text() +
                          (hours.Zone().empty() ? "" : " " + hours.Zone()) + ": going on at " +
                          hours.ClockText(opening) + " (in " + WaitText(opening - now) + ")";
            notice.Until =
                std::chrono::duration_cast<std::chrono::seconds>(opening.time_since_epoch())
                    .count();
            Say(notice);
            told = true;
        }
        // In slices, the wall clock read again after each: it may be set or jump meanwhile.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(opening - now).count();
        platform::SleepUnless(static_cast<uint32_t>(std::clamp<int64_t>(left, 1, 1000)), stopped);
    }
    if (told) Say(Notice{});
    return !stopped();
}

void Runner::Work() {
    for (;;) {
        size_t index = 0;
        if (options_.Hours != nullptr) {
            {
                std::lock_guard<std::mutex> guard(dispatch_);
                if (next_ >= queue_.size()) return;
            }
            if (!WaitForHours()) return;
        }
        {
            std::lock_guard<std::mutex> guard(dispatch_);
            if (stop_.StopRequested() || haltedAfter_ > 0 || JournalFailed()) return;
            if (next_ >= queue_.size()) return;
            index = queue_[next_++];
            ++started_;
            // Written under the dispatch lock, so that the journal's order is the dispatch order:
            // no start follows the outcome that halted the run.
            if (options_.Command == Action::Update) {
                slots_[index]->StartNoted = Note(index, journal::Event::Started);
            }
        }
        RunOne(index);
    }
}

bool Runner::Note(size_t index, journal::Event event) {
    if (options_.Journal == nullptr) return true;
    journal::Entry entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const Record& r = records_[index];
        entry.Kind = event;
        entry.Host = r.Camera.Host;
        entry.Port = r.Camera.Port;
        if (r.Camera.Scheme == Scheme::Https) entry.Scheme = SchemeName(r.Camera.Scheme);
        entry.Attempt = std::max(r.Attempts, 1);
        if (event == journal::Event::Outcome) {
            entry.Outcome = OutcomeName(r.Result);
            entry.Message = r.Message;
            entry.Reason = ReasonWord(r.Why);
        }
        const Slot& slot = *slots_[index];
        entry.Version = slot.Steps > 0 && !slot.StepVersion.empty() ? slot.StepVersion : r.Version;
        entry.VersionAfter = r.VersionAfter;
        entry.Product = r.Product;
        entry.Build = r.Build;
        entry.Package = r.Package;
        entry.Wave = r.Wave;
    }
    std::string error;
    if (options_.Journal->Append(entry, error)) return true;
    std::lock_guard<std::mutex> guard(lock_);
    if (journalError_.empty()) journalError_ = error.empty() ? "journal not written" : error;
    journalFailed_.store(true);
    return false;
}

void Runner::SetStage(size_t index, Stage stage) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (records_[index].Phase == stage) return;
        records_[index].Phase = stage;
    }
    if (changed_) {
        std::lock_guard<std::mutex> call(callLock_);
        changed_(index, Snapshot(index));
    }
}

void Runner::Say(const Notice& notice) {
    if (!notice_) return;
    std::lock_guard<std::mutex> call(callLock_);
    notice_(notice);
}

void Runner::Finish(size_t index, Outcome outcome, Reason why, const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Record& r = records_[index];
        // Work that did not succeed before a stop was cut short by it.
        if (outcome == Outcome::Failure && stop_.StopRequested()) outcome = Outcome::Interrupted;
        r.Result = outcome;
        r.Message = message;
        const Slot& slot = *slots_[index];
        if (outcome == Outcome::Failure && options_.UntilCurrent && slot.Entry != nullptr) {
            r.Message = "Step " + std::to_string(slot.Steps + 1) + " (" + PackageName(*slot.Entry) +
                        "): " + message;
        }
        r.Why = why;
        r.Phase = Stage::Done;
        if (r.Seconds == 0 && slots_[index]->Start != std::chrono::steady_clock::time_point{}) {
            r.Seconds = SecondsSince(slots_[index]->Start);
        }
    }
    if (outcome == Outcome::Failure) {
        std::lock_guard<std::mutex> guard(dispatch_);
        ++failures_;
        const int limit = options_.MaxFailures;
        const bool reached =
            limit > 0 && (options_.MaxFailuresPercent ? static_cast<uint64_t>(failures_) * 100 >=
                                                            static_cast<uint64_t>(limit) * started_
                                                      : failures_ >= limit);
        if (reached && haltedAfter_ == 0) haltedAfter_ = failures_;
    }
    Note(index, journal::Event::Outcome);
    if (changed_) {
        std::lock_guard<std::mutex> call(callLock_);
        changed_(index, Snapshot(index));
    }
}

void Runner::Fail(size_t index, Reason why, const std::string& message, int status, bool maker) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Record& r = records_[index];
        r.HttpStatus = status;
        r.MakerAccount = maker;
        r.User = maker ? options_.MakerUser : options_.AdminUser;
        r.NoPassword = (maker ? options_.MakerPassword : options_.AdminPassword).empty();
    }
    if (status == 401) why = maker ? Reason::MakerCredentials : Reason::AdminCredentials;
    Finish(index, Outcome::Failure, why, message);
}

void Runner::Prepare(THttpCGI& cgi, const Target& target, bool maker,
                     const std::shared_ptr<camera::DigestSession>& session) const {
    cgi.SetProxy(options_.Proxy);
    // The name as resolved before the run: no connection looks it up again.
    cgi.SetTarget(target);
    cgi.SetCredentials(maker ? options_.MakerUser.c_str() : options_.AdminUser.c_str(),
                       maker ? options_.MakerPassword.c_str() : options_.AdminPassword.c_str());
    camera::ClientSettings settings;
    settings.Tls = target.Scheme == Scheme::Https ? &options_.Tls : nullptr;
    settings.Auth = options_.Auth;
    settings.Digest = session;
    // Web servers in front of cameras refuse an HTTP/1.1 request without one.
    settings.HostHeader = true;
    cgi.Configure(settings);
}

void Runner::NoteAuth(size_t index, const THttpCGI& cgi, int status) {
    if (status == 0 || cgi.UserName[0] == '\0') return;
    const camera::ClientSettings& settings = cgi.Settings();
    const bool digest = settings.Digest != nullptr && settings.Digest->Known();
    // Auto and Digest send no credentials before a challenge chose the scheme.
    if (!digest && settings.Auth != camera::AuthMode::Basic && !settings.Digest->BasicChosen()) {
        return;
    }
    std::lock_guard<std::mutex> guard(lock_);
    records_[index].Auth = digest ? "digest" : "basic";
}

// A refused maker account costs one small request, not the whole package before its 401.
bool Runner::ProveMaker(size_t index, const THttpCGI& maker, const THttpCGI& admin) {
    // A camera that just left the admin's read unanswered is not waited on twice: the
    // upload's own message tells.
    if (admin.LastResult == qrNoResponse) return true;
    SetStage(index, Stage::Connecting);
    // A client of its own, which a stop ends at once.
    THttpCGI proof(stop_);
    proof.CopyTarget(maker);
    const camera::QueryResult answer = proof.Ask(update::kFinishPath);
    NoteAuth(index, proof, answer.Status);
    // Any other trouble is the upload's to meet and tell.
    if (answer.Status != 401) return true;
    Fail(index, Reason::AnswerRefused, update::kAnswerError, answer.Status, true);
    return false;
}

void Runner::FailRead(size_t index, const camera::QueryResult& last) {
    // An answer taken whole that lacks a usable field is no failure of the exchange: say what
    // is wrong with it.
    std::string why = camera::ResultText(last.Result);
    Reason code = TransactionReason(last.Result, last.Fault);
    if (last.Result == qrOk) {
        code = Reason::InfoReadFailed;
        const camera::InfoFault fault = camera::FindInfoFault(last.Body, camera::kLongValue);
        if (fault.Fault == camera::ValueFault::TooLong) {
            why = std::string("the ") + fault.Name + " value is longer than " +
                  std::to_string(camera::kLongValue) + " bytes";
        } else if (fault.Fault == camera::ValueFault::ZeroByte) {
            why = std::string("the ") + fault.Name + " value holds a zero byte";
        } else {
            why = "no Brand, ProdNbr or ProdBuild in the answer";
        }
    }
    Fail(index, code, last.Error.empty() ? std::string(kInfoFail) + ": " + why : last.Error,
         last.Status, false);
}

bool Runner::ReadCamera(size_t index, THttpCGI& admin, camera::Info& info,
                        camera::QueryResult& last) {
    SetStage(index, Stage::Reading);
    const bool read = ReadVersion(admin, info, last);
    NoteAuth(index, admin, last.Status);
    if (read) {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Model = info.Brand;
        records_[index].Product = info.ProdNbr;
        records_[index].Build = info.ProdBuild;
        // Across the steps of a path: the version before the first.
        if (slots_[index]->Steps == 0) {
            records_[index].Version = camera::VersionText(info);
        } else {
            slots_[index]->StepVersion = camera::VersionText(info);
        }
    }
    return read;
}

bool Runner::ReadVersion(THttpCGI& cgi, camera::Info& info, camera::QueryResult& last) const {
    return camera::ReadLongInfo(cgi, info, last);
}

namespace {

// Reports the update job's progress into the slot and its phases into the record.
class JobSink : public update::Sink {
  public:
    JobSink(std::atomic<uint64_t>& bytes, std::atomic<int32_t>& progress,
            std::function<void(update::Phase)> phase, std::function<bool()> beginning = {},
            std::function<void()> delivered = {})
        : bytes_(bytes),
          progress_(progress),
          phase_(std::move(phase)),
          beginning_(std::move(beginning)),
          delivered_(std::move(delivered)) {}
    void Progress(int32_t progress) override { progress_.store(progress); }
    void PhaseChanged(update::Phase phase) override { phase_(phase); }
    void Sent(uint64_t sent, uint64_t) override { bytes_.store(sent); }
    bool Beginning() override { return !beginning_ || beginning_(); }
    void Delivered() override {
        if (delivered_) delivered_();
    }

  private:
    std::atomic<uint64_t>& bytes_;
    std::atomic<int32_t>& progress_;
    std::function<void(update::Phase)> phase_;
    std::function<bool()> beginning_;
    std::function<void()> delivered_;
};

bool FileSize(const std::string& path, uint64_t& size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// A camera is at the expected version when it shows that very text ("<ProdNbr>-<ProdBuild>"),
// or when its build is the expected one, with or without its product in front, as a version
// (1.0.7 is 1.0.07; 1.0.7b is another build).
bool IsExpected(const camera::Info& info, const std::string& expected) {
    if (camera::VersionText(info) == expected) return true;
    std::string_view build = expected;
    const std::string product = info.ProdNbr + "-";
    if (build.size() > product.size() && build.substr(0, product.size()) == product) {
        build.remove_prefix(product.size());
    }
    return camera::IsNumberedVersion(build) && camera::IsNumberedVersion(info.ProdBuild) &&
           camera::CompareVersions(info.ProdBuild, build) == 0;
}

}  // namespace

std::string PackageName(const Catalog::Entry& entry) {
    return entry.Path.filename().string();
}

Decision Decide(const Options& options, const camera::Info& info) {
    const auto& products = options.Products;
    if (!products.empty() &&
        std::find(products.begin(), products.end(), info.ProdNbr) == products.end()) {
        return {false,
                Outcome::Skipped,
                Reason::OtherProduct,
                std::string("Product ") + info.ProdNbr + " is not for this package",
                nullptr,
                {}};
    }
    if (options.PackageCatalog != nullptr) {
        // The catalog's ranges are of the camera's ProdBuild.
        const Catalog& catalog = *options.PackageCatalog;
        if (catalog.IsCurrent(info.ProdNbr, info.ProdBuild)) {
            return {false,
                    Outcome::Current,
                    Reason::AlreadyCurrent,
                    "Already at " + info.ProdBuild,
                    nullptr,
                    {}};
        }
        const Catalog::Entry* entry = catalog.For(info.ProdNbr, info.ProdBuild);
        if (entry == nullptr) {
            return {false,
                    Outcome::Skipped,
                    Reason::NoPackage,
                    Catalog::NoPackage(info.ProdNbr, info.ProdBuild),
                    nullptr,
                    {}};
        }
        Decision decision{true, Outcome::Planned, Reason::WouldUpdate, kWouldUpdate, entry, {}};
        const std::vector<const Catalog::Entry*> steps =
            options.UntilCurrent ? catalog.Path(info.ProdNbr, info.ProdBuild)
                                 : std::vector<const Catalog::Entry*>{entry};
        for (const Catalog::Entry* step : steps) {
            if (!decision.Package.empty()) decision.Package += ", ";
            decision.Package += PackageName(*step);
        }
        return decision;
    }
    if (options.SkipCurrent && IsExpected(info, options.ExpectVersion)) {
        return {false,
                Outcome::Current,
                Reason::AlreadyCurrent,
                "Already at " + options.ExpectVersion,
                nullptr,
                {}};
    }
    // One package for all: named by its file, as a catalog's are.
    const std::string package =
        options.PackagePath.empty()
            ? std::string()
            : std::filesystem::path(options.PackagePath).filename().string();
    return {true, Outcome::Planned, Reason::WouldUpdate, kWouldUpdate, nullptr, package};
}

void Runner::RunOne(size_t index) {
    Slot& slot = *slots_[index];
    {
        std::lock_guard<std::mutex> guard(lock_);
        slot.Start = std::chrono::steady_clock::now();
    }
    const Target target = Snapshot(index).Camera;
    // What a Digest challenge of the camera taught serves all of its clients.
    const auto session = options_.Auth == camera::AuthMode::Basic
                             ? nullptr
                             : std::make_shared<camera::DigestSession>();
    THttpCGI admin(stop_);
    Prepare(admin, target, false, session);

    if (options_.Command == Action::Reset) {
        SetStage(index, Stage::Connecting);
        const camera::QueryResult reset = camera::FactoryReset(admin);
        const bool ordered = reset.Result == qrOk;
        NoteAuth(index, admin, reset.Status);
        if (ordered) {
            Finish(index, Outcome::Success, Reason::Ok, "Factory reset ordered");
        } else {
            // A camera that answered and did not take the order: the reset itself failed.
            const bool refused = (reset.Result == qrBadResponse || reset.Result == qrOk) &&
                                 reset.Fault == camera::TlsFault::None;
            Fail(index,
                 refused ? Reason::ResetFailed : TransactionReason(reset.Result, reset.Fault),
                 reset.Error.empty()
                     ? std::string("Factory reset failed: ") + camera::ResultText(reset.Result)
                     : reset.Error,
                 reset.Status, false);
        }
        return;
    }
    if (options_.Command == Action::Info || options_.DryRun) {
        camera::Info info;
        camera::QueryResult last;
        if (!ReadCamera(index, admin, info, last)) {
            FailRead(index, last);
            return;
        }
        if (options_.DryRun) {
            const Decision decision = Decide(options_, info);
            {
                std::lock_guard<std::mutex> guard(lock_);
                records_[index].Package = decision.Package;
            }
            Finish(index, decision.Result, decision.Why, decision.Message);
            return;
        }
        Finish(index, Outcome::Success, Reason::Ok,
               camera::InfoLine(info));  // the window's Camera Info line
        return;
    }
    RunUpdate(index, admin);
}

namespace {

double Jitter() {
    thread_local std::mt19937 random{std::random_device{}()};
    return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

}  // namespace

bool Runner::PauseBeforeRetry(int attempt) {
    platform::SleepUnless(RetryDelay(options_.RetryDelayMs, attempt, Jitter()),
                          [this] { return stop_.StopRequested(); });
    return !stop_.StopRequested();
}

// Another try, after its pause, of a failure that mendable says another try may mend: only
// while tries are left and no stop came.
bool Runner::Again(const Try& attempt, bool mendable) {
    return attempt.More && mendable && !stop_.StopRequested() && PauseBeforeRetry(attempt.Number);
}

void Runner::RunUpdate(size_t index, THttpCGI& admin) {
    int first = 1;
    if (index < earlier_.size() && earlier_[index]) {
        if (!RunEarlier(index, admin, *earlier_[index])) {
            if (!NextStep(index, true)) return;
        } else {
            first = 2;  // proven not taken: sent as a fresh try
        }
    }
    for (;;) {
        const int tries = first + std::max(options_.Retries, 0);
        for (int attempt = first;; ++attempt) {
            if (Attempt(index, admin, Try{attempt, attempt < tries}) != Step::Again) break;
        }
        if (!NextStep(index, slots_[index]->Entry != nullptr)) return;
        first = 1;
    }
}

bool Runner::NextStep(size_t index, bool stepped) {
    if (options_.PackageCatalog == nullptr || !options_.UntilCurrent || !stepped) return false;
    if (stop_.StopRequested() || JournalFailed()) return false;
    // A further step is a start: held outside the hours (a stop meanwhile leaves the camera with
    // the step it finished).
    if (options_.Hours != nullptr &&
        (Snapshot(index).Result != Outcome::Success || !WaitForHours())) {
        return false;
    }
    Slot& slot = *slots_[index];
    std::lock_guard<std::mutex> guard(lock_);
    Record& r = records_[index];
    if (r.Result != Outcome::Success) return false;
    // The step is proven (its outcome is in the journal): the camera is read again and sent
    // what the catalog has next for the version it came back with.
    ++slot.Steps;
    slot.StepVersion = r.VersionAfter;
    slot.Entry = nullptr;
    slot.StartNoted = false;
    slot.Bytes.store(0);
    r.Result = Outcome::Pending;
    r.Why = Reason::None;
    r.Message.clear();
    return true;
}

std::string Runner::Expected(size_t index) const {
    const Catalog::Entry* entry = slots_[index]->Entry;
    return entry != nullptr ? entry->Version : options_.ExpectVersion;
}

Runner::Step Runner::Attempt(size_t index, THttpCGI& admin, const Try& attempt) {
    if (!StartTry(index, attempt.Number)) return Step::Ended;
    // The version is read first for the checks after the restart and before the upload.
    // A bake compares the version after it with this one.
    const bool read = options_.Verify || options_.SkipCurrent || !options_.Products.empty() ||
                      options_.PackageCatalog != nullptr || options_.BakeMs > 0;
    std::string version;
    const Step before =
        read ? ReadBefore(index, admin, attempt, version) : LearnScheme(index, admin, attempt);
    if (before != Step::Next) return before;
    if (!MayStart(index)) return Step::Ended;
    return SendPackage(index, admin, attempt, version);
}

bool Runner::StartTry(size_t index, int attempt) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Attempts = attempt;
    }
    const bool startNoted = attempt == 1 && slots_[index]->StartNoted;
    if (!startNoted && !Note(index, journal::Event::Started)) {
        Finish(index, Outcome::Skipped, Reason::JournalFailed, kJournalStopped);
        return false;
    }
    return true;
}

Runner::Step Runner::ReadBefore(size_t index, THttpCGI& admin, const Try& attempt,
                                std::string& version) {
    camera::Info info;
    camera::QueryResult last;
    if (!ReadCamera(index, admin, info, last)) {
        if (Again(attempt, !Lasting(last.Fault))) return Step::Again;
        FailRead(index, last);
        return Step::Ended;
    }
    version = camera::VersionText(info);
    Slot& slot = *slots_[index];
    const Decision decision = Decide(options_, info);
    if (!decision.Send) {
        // Nothing newer after the steps taken: the camera is where its path ends.
        if (slot.Steps > 0 && decision.Result == Outcome::Current) {
            Finish(index, Outcome::Success, Reason::Ok, "Updated to " + version);
        } else {
            Finish(index, decision.Result, decision.Why, decision.Message);
        }
        return Step::Ended;
    }
    slot.Entry = decision.Entry;
    if (slot.Entry != nullptr) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!slot.Sent.empty()) slot.Sent += ", ";
        slot.Sent += PackageName(*slot.Entry);
        records_[index].Package = slot.Sent;
    } else {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Package = decision.Package;
    }
    return Step::Next;
}

// Learns the camera's scheme before the upload, so that a Digest challenge never refuses a
// package that went out whole.
Runner::Step Runner::LearnScheme(size_t index, THttpCGI& admin, const Try& attempt) {
    // Basic clients carry no session.
    if (options_.Auth == camera::AuthMode::Basic) return Step::Next;
    const camera::DigestSession& session = *admin.Settings().Digest;
    if (session.Known() || session.BasicChosen()) return Step::Next;
    SetStage(index, Stage::Connecting);
    char build[sizeof ParamEntry::Value];
    const camera::QueryResult asked = camera::AskParam(admin, "General", "ProdBuild");
    const bool answered = asked.Result == qrOk && admin.FindParam("ProdBuild", build);
    NoteAuth(index, admin, asked.Status);
    // No answer at all: tried again as a failed version read is. On the last try the upload's
    // own message tells, unless no connection could be made.
    if (!answered && asked.Status == 0) {
        if (Again(attempt, !Lasting(asked.Fault))) return Step::Again;
        if (asked.Result == qrConnectFailed) {
            Fail(index, TransactionReason(qrConnectFailed, asked.Fault),
                 asked.Error.empty() ? update::kConnectFail : asked.Error, 0, true);
            return Step::Ended;
        }
    }
    // A camera that offers no Digest would refuse the package.
    if (!answered && options_.Auth == camera::AuthMode::Digest && asked.Status == 401 &&
        !session.Known()) {
        FailRead(index, asked);
        return Step::Ended;
    }
    return Step::Next;
}

bool Runner::MayStart(size_t index) {
    if (stop_.StopRequested()) {
        Finish(index, Outcome::Interrupted, Reason::InterruptedBeforeStart, kNotStarted);
        return false;
    }
    if (JournalFailed()) {
        Finish(index, Outcome::Skipped, Reason::JournalFailed, kJournalStopped);
        return false;
    }
    return true;
}

Runner::Step Runner::SendPackage(size_t index, THttpCGI& admin, const Try& attempt,
                                 const std::string& version) {
    Slot& slot = *slots_[index];
    THttpCGI maker;
    Prepare(maker, Snapshot(index).Camera, true, admin.Settings().Digest);
    const std::string path =
        slot.Entry != nullptr ? slot.Entry->Path.string() : options_.PackagePath;
    uint64_t total = 0;
    if (FileSize(path, total)) {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Total = total;
    }
    slot.Bytes.store(0);
    bool noted = true;
    JobSink sink(
        slot.Bytes, slot.Progress,
        [&](update::Phase phase) {
            if (phase == update::Phase::Connecting) SetStage(index, Stage::Connecting);
            if (phase == update::Phase::Uploading) SetStage(index, Stage::Uploading);
            if (phase == update::Phase::Installing) {
                {
                    std::lock_guard<std::mutex> guard(lock_);
                    records_[index].UploadSeconds = SecondsSince(slot.Start);
                }
                if (noted) noted = Note(index, journal::Event::Sent);
                SetStage(index, Stage::Installing);
            }
        },
        // On disk before the first byte leaves: a journal that cannot say so sends nothing.
        [&] { return Note(index, journal::Event::Began); },
        [&] { noted = Note(index, journal::Event::Delivered) && noted; });
    if (!ProveMaker(index, maker, admin)) return Step::Ended;
    update::Job job(maker, stop_, sink, options_.Limiter);
    job.SetFollowUnanswered(true);
    if (slot.Entry != nullptr) job.SetExpectedSha256(slot.Entry->Sha256);
    const update::Result result = job.Run(path);
    NoteAuth(index, maker, result.HttpStatus);
    if (result.Success) {
        Installed(index, admin, result, noted, version);
    } else if (Again(attempt, MayRetry(result))) {
        return Step::Again;
    } else {
        SendFailed(index, result);
    }
    return Step::Ended;
}

void Runner::SendFailed(size_t index, const update::Result& result) {
    // Cut short by a stop mid-upload: whether the package may be there is what matters.
    if (stop_.StopRequested() && !result.Delivered &&
        (result.Began || result.Reason == Reason::SizeUnmatched)) {
        if (result.Began) {
            Finish(index, Outcome::Interrupted, Reason::InterruptedMayHave, kStoppedMayHave);
        } else {
            Finish(index, Outcome::Interrupted, Reason::InterruptedBeforeBytes,
                   kStoppedBeforeBytes);
        }
        return;
    }
    // The camera took the whole package and the stop ended the wait for its answer or its
    // outcome: no timeout of the camera's, and the package may be installing.
    if (stop_.StopRequested() && result.Delivered &&
        (result.Reason == Reason::PollTimeout || result.Reason == Reason::AnswerTimeout)) {
        Finish(index, Outcome::Interrupted, Reason::InterruptedInstalling, kStoppedInstalling);
        return;
    }
    if (!result.Began && JournalFailed()) {
        Finish(index, Outcome::Skipped, Reason::JournalFailed, kJournalStopped);
        return;
    }
    Fail(index, result.Reason, result.Error.empty() ? std::string(result.Message) : result.Error,
         result.HttpStatus, true);
}

void Runner::Installed(size_t index, THttpCGI& admin, const update::Result& result, bool noted,
                       const std::string& version) {
    if (!noted) {
        Finish(index, Outcome::Failure, Reason::JournalFailed,
               std::string(result.Message) + "; the journal could not be written");
        return;
    }
    // A step of a path is proven by its version before the next one goes.
    if (!options_.Verify && !options_.UntilCurrent) {
        Finish(index, Outcome::Success, Reason::Ok, result.Message);
        return;
    }
    Verify(index, admin, version);
}

bool Runner::RunEarlier(size_t index, THttpCGI& admin, const Earlier& earlier) {
    Slot& slot = *slots_[index];
    const Target target = Snapshot(index).Camera;
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Attempts = 1;
    }
    if (!slot.StartNoted && !Note(index, journal::Event::Started)) {
        Finish(index, Outcome::Skipped, Reason::JournalFailed, kJournalStopped);
        return false;
    }
    // It may still be restarting from the earlier run's upload: waited for as after one.
    SetStage(index, Stage::Reading);
    const uint32_t start = platform::GetTickCount();
    const auto stopped = [this] { return stop_.StopRequested(); };
    camera::Info info;
    camera::QueryResult last;
    bool answered = false;
    for (;;) {
        answered = ReadVersion(admin, info, last);
        NoteAuth(index, admin, last.Status);
        if (answered || stopped() || Lasting(last.Fault) ||
            platform::GetTickCount() - start >= options_.VerifyTimeoutMs) {
            break;
        }
        platform::SleepUnless(options_.VerifyIntervalMs, stopped);
    }
    if (!answered) {
        FailRead(index, last);
        return false;
    }
    const std::string version = camera::VersionText(info);
    const std::string& before = earlier.Version;
    {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Model = info.Brand;
        records_[index].Product = info.ProdNbr;
        records_[index].Build = info.ProdBuild;
        records_[index].Version = before.empty() ? version : before;
    }
    // Only the product counts here: a camera at the expected version may be the earlier
    // upload's success, told below.
    if (const Decision decision = Decide(options_, info); decision.Why == Reason::OtherProduct) {
        Finish(index, decision.Result, decision.Why, decision.Message);
        return false;
    }
    // Already back with the new version: the earlier upload took.
    const bool updated = options_.ExpectVersion.empty() ? !before.empty() && version != before
                                                        : IsExpected(info, options_.ExpectVersion);
    if (updated) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            records_[index].VersionAfter = version;
        }
        Finish(index, Outcome::Success, Reason::Ok, "Updated to " + version);
        return false;
    }
    THttpCGI maker;
    Prepare(maker, target, true, admin.Settings().Digest);
    JobSink sink(slot.Bytes, slot.Progress, [&](update::Phase phase) {
        if (phase == update::Phase::Installing) SetStage(index, Stage::Installing);
    });
    update::Job job(maker, stop_, sink, nullptr);
    const update::Result result = job.Follow();
    NoteAuth(index, maker, result.HttpStatus);
    if (!result.Success) {
        Fail(index, result.Reason, result.Message, result.HttpStatus, true);
        return false;
    }
    // Only a camera that may lack the package, and whose version before it is known, can prove
    // it was not taken; any other is followed to its end, never sent the package again.
    const bool proving = !earlier.Delivered && !before.empty();
    // A step of a path is proven by its version before the next one goes.
    if (!options_.Verify && !options_.UntilCurrent && !proving) {
        Finish(index, Outcome::Success, Reason::Ok, result.Message);
        return false;
    }
    return Verify(index, admin, before.empty() ? version : before, proving);
}

// After the camera reported success it restarts: it counts as updated only once it answers
// again with a changed version (or the expected one).
bool Runner::Verify(size_t index, THttpCGI& admin, const std::string& before, bool proving) {
    SetStage(index, Stage::Verifying);
    const std::string expected = Expected(index);
    const uint32_t start = platform::GetTickCount();
    bool wentAway = false;
    bool lastAnswered = false;
    std::string last;
    for (;;) {
        if (stop_.StopRequested()) {
            Finish(index, Outcome::Interrupted, Reason::InterruptedInstalled,
                   "Installed; interrupted before the camera came back");
            return false;
        }
        camera::Info info;
        camera::QueryResult answer;
        lastAnswered = ReadVersion(admin, info, answer);
        NoteAuth(index, admin, answer.Status);
        if (!lastAnswered && Lasting(answer.Fault)) {
            // Its new certificate (or any refusal of it) does not pass by waiting.
            Finish(index, Outcome::Failure, TlsReason(answer.Fault), "Installed; " + answer.Error);
            return false;
        }
        if (lastAnswered) {
            const std::string version = camera::VersionText(info);
            last = version;
            {
                std::lock_guard<std::mutex> guard(lock_);
                records_[index].VersionAfter = version;
            }
            const bool counts = expected.empty() ? version != before : IsExpected(info, expected);
            if (counts) {
                Finish(index, Outcome::Success, Reason::Ok, "Updated to " + version);
                return false;
            }
            // Back from its restart with a version that does not count: no use waiting on.
            if (wentAway) break;
        } else {
            wentAway = true;
        }
        if (platform::GetTickCount() - start >= options_.VerifyTimeoutMs) break;
        platform::SleepUnless(options_.VerifyIntervalMs, [this] { return stop_.StopRequested(); });
    }
    // Answering with its old version all along, never gone for a restart: it took no package.
    if (proving && !wentAway && lastAnswered && last == before && !stop_.StopRequested()) {
        return true;
    }
    if (!lastAnswered) {
        Finish(index, Outcome::Failure, Reason::NotBack, kNotBack);
    } else if (last != before) {
        Finish(index, Outcome::Failure, Reason::VersionUnexpected,
               "Installed, but the version is " + last + ", not " + expected);
    } else {
        Finish(index, Outcome::Failure, Reason::VersionUnchanged, kVersionUnchanged);
    }
    return false;
}

}  // namespace fleet
