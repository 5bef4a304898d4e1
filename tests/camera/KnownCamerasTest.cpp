// The known cameras' file: parallel first contacts lose no line, a changed fingerprint is
// refused and left as it was, and the file's place follows XDG_STATE_HOME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/KnownCameras.h"
#include "support/TempDir.h"

namespace {

std::string Fingerprint(int n) {
    std::string f;
    for (int i = 0; i < 32; ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%s%02X", i == 0 ? "" : ":", (n + i) & 0xFF);
        f += byte;
    }
    return f;
}

TEST(KnownCamerasTest, ParallelFirstContactsKeepEveryLine) {
    testsupport::TempDir dir("tw-known");
    const std::string file = dir.File("state/tarnwick/known_cameras");
    constexpr int kThreads = 6;
    constexpr int kCameras = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One store per job, as parallel runs have: only the lock orders them.
            camera::KnownCameras known(file);
            for (int c = 0; c < kCameras; ++c) {
                const int n = t * kCameras + c;
                const auto v =
                    known.Check("10.0.0." + std::to_string(n) + ":443", Fingerprint(n), false);
                EXPECT_TRUE(v.Trusted && v.FirstContact) << v.Error;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::ifstream in(file);
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.insert(line);
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kCameras));
    EXPECT_EQ(lines.count("10.0.0.7:443 " + Fingerprint(7)), 1u);
    // Nothing but the file and its lock is left beside it.
    int entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.File("state/tarnwick"))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

TEST(KnownCamerasTest, KnownChangedAndRefusedContacts) {
    testsupport::TempDir dir("tw-known");
    camera::KnownCameras known(dir.File("known_cameras"));
    std::ofstream(known.File()) << "# kept\ncam:443 " << Fingerprint(1) << "\n";
    struct {
        const char* name;
        std::string key;
        int fingerprint;
        bool refuseFirst;
        bool trusted;
        std::string error;
    } cases[] = {
        {"known", "cam:443", 1, true, true, ""},
        {"changed", "cam:443", 2, false, false,
         "Certificate changed (was " + Fingerprint(1) + ", now " + Fingerprint(2) + ")"},
        {"another port is another camera", "cam:8443", 2, true, false,
         "Certificate unknown (" + Fingerprint(2) + "), and first contacts are refused"},
        {"a blank in the key", "c m:443", 2, false, false, "Certificate cannot be recorded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto v = known.Check(c.key, Fingerprint(c.fingerprint), c.refuseFirst);
        EXPECT_EQ(v.Trusted, c.trusted);
        EXPECT_EQ(v.Error, c.error);
    }
    std::ifstream in(known.File());
    std::stringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "# kept\ncam:443 " + Fingerprint(1) + "\n");
}

TEST(KnownCamerasTest, DefaultPathFollowsXdgStateHome) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string saved = state != nullptr ? state : "";
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(camera::KnownCameras::DefaultPath(), "/srv/state/tarnwick/known_cameras");
    // A relative value is ignored, as the base directory rules say.
    setenv("XDG_STATE_HOME", "state", 1);
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        EXPECT_EQ(camera::KnownCameras::DefaultPath(),
                  std::filesystem::path(home) / ".local/state/tarnwick/known_cameras");
    }
    if (state != nullptr) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
