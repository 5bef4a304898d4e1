#include "workers/Fleet.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "camera/Commands.h"
#include "camera/HttpCGI.h"
#include "platform/Clock.h"

namespace fleet {

const char* StageName(Stage stage) {
    switch (stage) {
        case Stage::Waiting:
            return "waiting";
        case Stage::Connecting:
            return "connecting";
        case Stage::Reading:
            return "reading";
        case Stage::Uploading:
            return "uploading";
        case Stage::Installing:
            return "installing";
        case Stage::Verifying:
            return "verifying";
        case Stage::Done:
            return "done";
    }
    return "";
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pending:
            return "pending";
        case Outcome::Success:
            return "success";
        case Outcome::Failure:
            return "failure";
        case Outcome::Interrupted:
            return "interrupted";
    }
    return "";
}

std::vector<Target> Unique(const std::vector<Target>& targets) {
    std::vector<Target> unique;
    for (const Target& t : targets) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const Target& u) {
            return u.Host == t.Host && u.Port == t.Port;
        });
        if (!seen) unique.push_back(t);
    }
    return unique;
}

// What a worker shares with Stop about the camera it works on.
struct Runner::Slot {
    std::atomic<uint64_t> Bytes{0};
    std::atomic<int32_t> Progress{0};
    std::chrono::steady_clock::time_point Start;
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
        slots_.push_back(std::make_unique<Slot>());
    }
    if (options_.Jobs < 1) options_.Jobs = 1;
}

Runner::~Runner() {
    explicit_bzero(options_.AdminPassword.data(), options_.AdminPassword.size());
    explicit_bzero(options_.MakerPassword.data(), options_.MakerPassword.size());
}

void Runner::Run() {
    const size_t count = std::min<size_t>(static_cast<size_t>(options_.Jobs), records_.size());
    std::vector<std::thread> workers;
    for (size_t i = 0; i < count; ++i) workers.emplace_back([this] { Work(); });
    for (std::thread& t : workers) t.join();
    // Cameras that no worker took: only after a stop.
    for (size_t i = 0; i < records_.size(); ++i) {
        if (Snapshot(i).Result == Outcome::Pending) Finish(i, Outcome::Interrupted, kNotStarted);
    }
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

void Runner::Work() {
    for (;;) {
        if (stop_.StopRequested()) return;
        const size_t index = next_.fetch_add(1);
        if (index >= records_.size()) return;
        RunOne(index);
    }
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

void Runner::Finish(size_t index, Outcome outcome, const std::string& message) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Record& r = records_[index];
        // Work that did not succeed before a stop was cut short by it.
        if (outcome == Outcome::Failure && stop_.StopRequested()) outcome = Outcome::Interrupted;
        r.Result = outcome;
        r.Message = message;
        r.Phase = Stage::Done;
        if (r.Seconds == 0 && slots_[index]->Start != std::chrono::steady_clock::time_point{}) {
            r.Seconds = SecondsSince(slots_[index]->Start);
        }
    }
    if (changed_) {
        std::lock_guard<std::mutex> call(callLock_);
        changed_(index, Snapshot(index));
    }
}

void Runner::Fail(size_t index, const std::string& message, int status, bool maker) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        Record& r = records_[index];
        r.HttpStatus = status;
        r.MakerAccount = maker;
        r.User = maker ? options_.MakerUser : options_.AdminUser;
    }
    Finish(index, Outcome::Failure, message);
}

void Runner::Prepare(THttpCGI& cgi, const Target& target, bool maker) const {
    cgi.SetProxy(options_.Proxy);
    cgi.SetTarget(camera::Address{target.Host, target.Port});
    cgi.SetCredentials(maker ? options_.MakerUser.c_str() : options_.AdminUser.c_str(),
                       maker ? options_.MakerPassword.c_str() : options_.AdminPassword.c_str());
}

bool Runner::ReadVersion(THttpCGI& cgi, std::string& model, std::string& version,
                         std::string* line) const {
    camera::Info info;
    if (!camera::ReadInfo(cgi, info)) return false;
    model = info.Brand;
    version = camera::VersionText(info);
    if (line != nullptr) *line = camera::InfoLine(info);
    return true;
}

namespace {

// Reports the update job's progress into the slot and its phases into the record.
class JobSink : public update::Sink {
  public:
    JobSink(std::atomic<uint64_t>& bytes, std::atomic<int32_t>& progress,
            std::function<void(update::Phase)> phase)
        : bytes_(bytes), progress_(progress), phase_(std::move(phase)) {}
    void Progress(int32_t progress) override { progress_.store(progress); }
    void PhaseChanged(update::Phase phase) override { phase_(phase); }
    void Sent(uint64_t sent, uint64_t) override { bytes_.store(sent); }

  private:
    std::atomic<uint64_t>& bytes_;
    std::atomic<int32_t>& progress_;
    std::function<void(update::Phase)> phase_;
};

bool FileSize(const std::string& path, uint64_t& size) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

// The version a camera shows ("<ProdNbr>-<ProdBuild>") is what was expected when it equals the
// expected text or ends in "-" and the expected build.
bool IsExpected(const std::string& version, const std::string& expected) {
    if (version == expected) return true;
    if (version.size() <= expected.size()) return false;
    const size_t at = version.size() - expected.size();
    return version[at - 1] == '-' && version.compare(at, std::string::npos, expected) == 0;
}

}  // namespace

void Runner::RunOne(size_t index) {
    Slot& slot = *slots_[index];
    {
        std::lock_guard<std::mutex> guard(lock_);
        slot.Start = std::chrono::steady_clock::now();
    }
    const Target target = Snapshot(index).Camera;
    THttpCGI admin(stop_);
    Prepare(admin, target, false);

    if (options_.Command == Action::Reset) {
        SetStage(index, Stage::Connecting);
        if (admin.FactoryDefault() == 1) {
            Finish(index, Outcome::Success, "Factory reset ordered");
        } else {
            Fail(index,
                 std::string("Factory reset failed: ") + camera::ResultText(admin.LastResult),
                 admin.LastStatus, false);
        }
        return;
    }

    std::string model;
    std::string version;
    std::string line;
    if (options_.Command == Action::Info || options_.Verify) {
        SetStage(index, Stage::Reading);
        if (!ReadVersion(admin, model, version, &line)) {
            Fail(index, std::string(kInfoFail) + ": " + camera::ResultText(admin.LastResult),
                 admin.LastStatus, false);
            return;
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            records_[index].Model = model;
            records_[index].Version = version;
        }
        if (options_.Command == Action::Info) {
            Finish(index, Outcome::Success, line);  // the window's Camera Info line
            return;
        }
    }
    if (stop_.StopRequested()) {
        Finish(index, Outcome::Interrupted, kNotStarted);
        return;
    }

    THttpCGI maker;
    Prepare(maker, target, true);
    uint64_t total = 0;
    if (FileSize(options_.PackagePath, total)) {
        std::lock_guard<std::mutex> guard(lock_);
        records_[index].Total = total;
    }
    JobSink sink(slot.Bytes, slot.Progress, [&](update::Phase phase) {
        if (phase == update::Phase::Connecting) SetStage(index, Stage::Connecting);
        if (phase == update::Phase::Uploading) SetStage(index, Stage::Uploading);
        if (phase == update::Phase::Installing) {
            std::lock_guard<std::mutex> guard(lock_);
            records_[index].UploadSeconds = SecondsSince(slot.Start);
        }
        if (phase == update::Phase::Installing) SetStage(index, Stage::Installing);
    });
    update::Job job(maker, stop_, sink);
    const update::Result result = job.Run(options_.PackagePath);
    if (!result.Success) {
        Fail(index, result.Message, result.HttpStatus, true);
        return;
    }
    if (!options_.Verify) {
        Finish(index, Outcome::Success, result.Message);
        return;
    }
    Verify(index, admin, version);
}

// After the camera reported success it restarts: it counts as updated only once it answers
// again with a changed version (or the expected one).
void Runner::Verify(size_t index, THttpCGI& admin, const std::string& before) {
    SetStage(index, Stage::Verifying);
    const uint32_t start = platform::GetTickCount();
    bool wentAway = false;
    bool lastAnswered = false;
    std::string last;
    for (;;) {
        if (stop_.StopRequested()) {
            Finish(index, Outcome::Interrupted,
                   "Installed; interrupted before the camera came back");
            return;
        }
        std::string model;
        std::string version;
        lastAnswered = ReadVersion(admin, model, version);
        if (lastAnswered) {
            last = version;
            {
                std::lock_guard<std::mutex> guard(lock_);
                records_[index].VersionAfter = version;
            }
            const bool counts = options_.ExpectVersion.empty()
                                    ? version != before
                                    : IsExpected(version, options_.ExpectVersion);
            if (counts) {
                Finish(index, Outcome::Success, "Updated to " + version);
                return;
            }
            // Back from its restart with a version that does not count: no use waiting on.
            if (wentAway) break;
        } else {
            wentAway = true;
        }
        if (platform::GetTickCount() - start >= options_.VerifyTimeoutMs) break;
        platform::SleepUnless(options_.VerifyIntervalMs, [this] { return stop_.StopRequested(); });
    }
    if (!lastAnswered) {
        Finish(index, Outcome::Failure, kNotBack);
    } else if (last != before) {
        Finish(index, Outcome::Failure,
               "Installed, but the version is " + last + ", not " + options_.ExpectVersion);
    } else {
        Finish(index, Outcome::Failure, kVersionUnchanged);
    }
}

}  // namespace fleet
