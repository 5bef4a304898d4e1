#pragma once
// How a fleet run works: its command, package, accounts, connections and rollout safety.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/Address.h"
#include "camera/Digest.h"
#include "camera/KnownCameras.h"
#include "workers/Record.h"

namespace rate {
class Limiter;
}
namespace journal {
class Writer;
}

namespace fleet {

// The most cameras worked on at once that any front end offers (--jobs, the window's "Cameras
// at once").
inline constexpr int kMaxJobs = 1024;

class Catalog;
class Window;

// One size of --waves: a count of cameras, or a share (percent) of all of them; cumulative.
struct WaveSize {
    int Value = 0;
    bool Percent = false;
};

struct Options {
    Action Command = Action::Info;
    std::string PackagePath;
    int Jobs = 4;
    // Update: after the camera reports success, wait for it to come back and compare versions.
    bool Verify = false;
    std::string ExpectVersion;  // empty: any change of version counts
    uint32_t VerifyTimeoutMs = 300000;
    uint32_t VerifyIntervalMs = 3000;
    // The admin account (info, reset, version reads) and the maker account (update).
    std::string AdminUser = "admin";
    std::string AdminPassword;
    std::string MakerUser;
    std::string MakerPassword;
    // The proxy every camera request goes through, as detected once; none: straight to the
    // cameras.
    std::optional<camera::Proxy> Proxy;
    // How credentials go (Basic, as the window sends them, unless set). Auto and Digest: each
    // camera's clients share one session, its scheme learned before any upload.
    camera::AuthMode Auth = camera::AuthMode::Basic;
    // How the certificates of https cameras are trusted; its Known, when set, must outlive the
    // run. Nothing set: every https camera fails, refused.
    camera::TlsTrust Tls;

    // Rollout safety (update).
    // The first Canary cameras to work on run alone first (up to Jobs at once); the rest start
    // only when every one of them ended success or current.
    size_t Canary = 0;
    // No camera starts once MaxFailures cameras failed, or with MaxFailuresPercent once that
    // share of the cameras started failed; 0: no limit.
    int MaxFailures = 0;
    bool MaxFailuresPercent = false;
    // Further tries of a camera that failed before it had the whole package (Retryable).
    int Retries = 0;
    uint32_t RetryDelayMs = 5000;  // before the second try; doubling, with jitter, capped
    // With ExpectVersion: a camera already at it is sent nothing (read before the upload).
    bool SkipCurrent = false;
    // Only cameras whose ProdNbr is one of these are updated; empty: any.
    std::vector<std::string> Products;
    // Update: each camera gets the catalog's entry for its product and version (its file in
    // place of PackagePath; with Verify it must come back with the entry's version); nullptr:
    // PackagePath for all. It must outlive the run.
    const Catalog* PackageCatalog = nullptr;
    // With Catalog: each camera is taken step by step along its path, every step verified,
    // until the catalog has nothing newer for it.
    bool UntilCurrent = false;
    // Update with one package for all: before the first upload every camera is read, and the
    // run is refused (MixedProducts) when the cameras, of those Products admits, report more
    // than one product.
    bool OneProduct = false;
    // Update in waves (cumulative sizes; empty: one wave after Canary). A later wave starts only
    // after the one before passed: under MaxFailures failures (counted per wave; without it,
    // none), and after its bake.
    std::vector<WaveSize> Waves;
    // The first wave holds one camera of each product (the cameras are read for it first).
    bool CanaryPerProduct = false;
    // After each wave: this long a wait, then every camera of the wave read again; 0: none.
    uint32_t BakeMs = 0;
    // The run ends after its first wave passed; the rest are left for a resumed run.
    bool PauseAfterFirstWave = false;
    // Cameras start only while it allows (an upload going on finishes); nullptr: any time. It
    // must outlive the run.
    const Window* Hours = nullptr;
    // Update: each camera is read as info reads it and ends as Decide says, sent nothing.
    bool DryRun = false;
    // Shared by every upload of the run; nullptr: unlimited.
    rate::Limiter* Limiter = nullptr;
    // Every state change of a camera, on disk before its next step; nullptr: none.
    journal::Writer* Journal = nullptr;
};

}  // namespace fleet
