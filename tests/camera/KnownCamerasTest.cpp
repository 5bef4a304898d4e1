// The known cameras' file: parallel first contacts lose no line, a changed fingerprint is
// refused and left as it was, a file that cannot be read or trusted refuses every camera, and
// the file's place follows XDG_STATE_HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camera/KnownCameras.h"
#include "support/TempDir.h"

namespace {

// Builds 32 bytes as upper-case hex joined by colons, 95 characters in all; byte i is n + i,
// wrapped at 256. Fingerprint(1) runs from 01:02:03 to 20. Values of n from 0 to 255 give
// different fingerprints. Each step needs at most a colon, two digits and the terminator, hence
// the four-byte buffer.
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
    // The test creates neither folder on this path itself, so the first contacts also compete to
    // make them.
    const std::string file = dir.File("state/tarnwick/known_cameras");
    constexpr int kThreads = 6;
    constexpr int kCameras = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One store per job, as parallel runs have: only the lock orders them.
            camera::KnownCameras known(file);
            for (int c = 0; c < kCameras; ++c) {
                // Gives each thread its own range: thread 0 takes 0 to 14, thread 5 takes 75 to
                // 89. No key is used twice, so every check must be a first contact.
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
    // A lost line, or two lines run together, would leave fewer than the 90 distinct lines
    // expected. The next check takes one of them, written by thread 0, to show that key and
    // fingerprint stayed paired.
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

// The jobs of one run share its store: each first contact is stored once, and each is known
// to the others right after.
TEST(KnownCamerasTest, JobsSharingAStoreKeepEveryLine) {
    testsupport::TempDir dir("tw-known");
    camera::KnownCameras known(dir.File("state/known_cameras"));
    constexpr int kThreads = 4;
    constexpr int kCameras = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kCameras; ++c) {
                const int n = t * kCameras + c;
                const std::string key = "10.0.1." + std::to_string(n) + ":443";
                // With false a first contact is accepted and stored. The second check passes true,
                // which refuses unknown cameras, so it can succeed only if the line just stored is
                // already known.
                const auto v = known.Check(key, Fingerprint(n), false);
                EXPECT_TRUE(v.Trusted && v.FirstContact) << v.Error;
                const auto again = known.Check(key, Fingerprint(n), true);
                EXPECT_TRUE(again.Trusted && !again.FirstContact) << again.Error;
            }
        });
    }
    for (auto& t : threads) t.join();
    std::ifstream in(known.File());
    std::set<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.insert(line);
    // 4 threads with 10 cameras each: 40 distinct lines, however the threads interleaved.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kCameras));
}

TEST(KnownCamerasTest, KnownChangedAndRefusedContacts) {
    testsupport::TempDir dir("tw-known");
    camera::KnownCameras known(dir.File("known_cameras"));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // first check. The store was made before the file existed, so the cases pass only if it reads
    // the file later than in its constructor.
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
        // All cases run against one store and one file, so a case that wrongly stored its key
        // would also spoil the comparison at the end. The key with a blank could not be stored in
        // any case, as a blank separates key and fingerprint in a line.
        const auto v = known.Check(c.key, Fingerprint(c.fingerprint), c.refuseFirst);
        EXPECT_EQ(v.Trusted, c.trusted);
        EXPECT_EQ(v.Error, c.error);
    }
    std::ifstream in(known.File());
    std::stringstream all;
    all << in.rdbuf();
    // Compared byte for byte: the comment line stays, the changed fingerprint does not replace the
    // old one, and neither refused key is added.
    EXPECT_EQ(all.str(), "# kept\ncam:443 " + Fingerprint(1) + "\n");
}

// A file that cannot be read as known cameras, or that others could have written, refuses every
// camera and says why, naming the file and line; it is left as it was, so trust never starts
// over.
TEST(KnownCamerasTest, UnreadableFilesRefuseEveryCamera) {
    const std::string good = "cam:443 " + Fingerprint(1) + "\n";
    const struct {
        const char* name;
        // Must leave something at the file's path, because the loop asserts that stat succeeds on
        // it before it makes the store.
        std::function<void(const std::string& folder, const std::string& file)> make;
        std::string says;  // the end of Problem(), after the path
        bool rootOnly;
    } cases[] = {
        {"a line of one field",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << good << "other:443\n";
         },
         ", line 2: not \"host:port FINGERPRINT\"", false},
        {"a key without port",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << "cam " << Fingerprint(2) << "\n";
         },
         ", line 1: not \"host:port FINGERPRINT\"", false},
        {"a short fingerprint",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << "cam:443 AB:CD\n";
         },
         ", line 1: not \"host:port FINGERPRINT\"", false},
        {"binary junk",
         [&](const std::string&, const std::string& file) {
             std::ofstream out(file, std::ios::binary);
             for (int i = 0; i < 600; ++i) out.put(static_cast<char>(i * 37 % 256 | 1));
         },
         ", line 1: ", false},
        {"zeroed",
         [&](const std::string&, const std::string& file) {
             // Streaming a std::string writes its full length, so all 100 zero bytes reach the
             // file.
             std::ofstream(file) << std::string(100, '\0');
         },
         ", line 1: control characters (not a known_cameras file)", false},
        {"one long line",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << good << std::string(4 << 20, 'a');
         },
         ", line 2: longer than 1024 bytes", false},
        {"huge",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << good;
             // Grows the file to 64 MiB with zero bytes that need not be written out. Those zeros
             // would be refused as control characters too, so the expected message also shows that
             // the size is judged first.
             std::filesystem::resize_file(file, 64 << 20);
         },
         " is larger than 16 MiB: not a known_cameras file", false},
        {"a folder",
         [&](const std::string&, const std::string& file) {
             std::filesystem::create_directory(file);
         },
         " is not a regular file", false},
        {"a FIFO", [&](const std::string&, const std::string& file) { mkfifo(file.c_str(), 0600); },
         " is not a regular file", false},
        {"a file others may write",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << good;
             // Set explicitly, since the mode of a newly created file depends on the umask of
             // whoever runs the test.
             chmod(file.c_str(), 0666);
         },
         " may be written by others than you: chmod go-w ", false},
        {"a folder the group may write",
         [&](const std::string& folder, const std::string& file) {
             std::ofstream(file) << good;
             // Here the file itself is in order and its folder is at fault: anyone who may write
             // the folder could replace the file.
             chmod(folder.c_str(), 0770);
         },
         " may be written by others than you: chmod go-w ", false},
        {"a file of another user",
         [&](const std::string&, const std::string& file) {
             std::ofstream(file) << good;
             EXPECT_EQ(0, chown(file.c_str(), 65534, 65534));
         },
         " belongs to user 65534, not to you: its trust is not yours", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over this one case and goes on with the others; GTEST_SKIP would return from the
        // whole test.
        if (c.rootOnly && geteuid() != 0) {
            std::printf("skipped \"%s\": giving a file away needs root\n", c.name);
            continue;
        }
        testsupport::TempDir dir("tw-known");
        const std::string folder = dir.File("tarnwick");
        // Closed to group and others, so that each case shows only the fault its own make puts in.
        ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
        const std::string file = folder + "/known_cameras";
        c.make(folder, file);
        struct stat before {};
        ASSERT_EQ(0, stat(file.c_str(), &before));
        camera::KnownCameras known(file);
        // For the FIFO this must return without a writer at the other end; a plain blocking open
        // for reading would wait for one and hang the test.
        const std::string problem = known.Problem();
        // The path that the message must begin with. Two cases ask for a chmod, but only the one
        // with the group-writable folder names the folder; the rest name the file.
        const std::string named = c.says.find("chmod") != std::string::npos &&
                                          c.name == std::string("a folder the group may write")
                                      ? folder
                                      : file;
        EXPECT_EQ(0u, problem.find(named)) << problem;
        // Only looked for within the text, as the junk case fixes no more than the line number and
        // the chmod texts break off after "go-w ".
        EXPECT_NE(std::string::npos, problem.find(c.says)) << problem;
        // Neither a camera known nor a new one is taken.
        for (const int n : {1, 3}) {
            // 1 stands for the camera that several of the files list with exactly this
            // fingerprint, 3 for one that none of them lists. Both must get the file's problem as
            // their error, even though first contacts are allowed.
            const auto v = known.Check(n == 1 ? "cam:443" : "new:443", Fingerprint(n), false);
            EXPECT_FALSE(v.Trusted);
            EXPECT_EQ(v.Error, problem);
        }
        struct stat after {};
        ASSERT_EQ(0, stat(file.c_str(), &after));
        // An append would show in the size. A rewrite of the same length would show in the
        // modification time, of which the nanoseconds are compared.
        EXPECT_EQ(before.st_size, after.st_size);
        EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    }
}

// An empty file and comments are a fine start: no camera known yet.
TEST(KnownCamerasTest, EmptyFileKnowsNoCamera) {
    testsupport::TempDir dir("tw-known");
    camera::KnownCameras known(dir.File("tarnwick/known_cameras"));
    EXPECT_EQ(known.Problem(), "");  // nothing there yet
    std::filesystem::create_directory(dir.File("tarnwick"));
    // create_directory leaves the mode to the umask, and a folder that the group may write would
    // be refused.
    chmod(dir.File("tarnwick").c_str(), 0700);
    std::ofstream(known.File()) << "";
    EXPECT_EQ(known.Problem(), "");
    // Opening without append mode truncates, so the file now holds just a comment and an empty
    // line. The same store is asked again after each change and has to judge the file as it is
    // now.
    std::ofstream(known.File()) << "# mine\n\n";
    EXPECT_EQ(known.Problem(), "");
    const auto v = known.Check("cam:443", Fingerprint(4), false);
    EXPECT_TRUE(v.Trusted && v.FirstContact) << v.Error;
}

// A first contact appends its line to the file as it is (no new file replaces it), and a line
// another writer added meanwhile (another run: another store) is kept and known, also after an
// entry the file kept ending without its newline.
TEST(KnownCamerasTest, FirstContactsAppendAndKeepAnotherWritersLines) {
    testsupport::TempDir dir("tw-known");
    const std::string file = dir.File("tarnwick/known_cameras");
    camera::KnownCameras known(file);
    // A second store on the same path stands in for another run: it shares no memory with the
    // first, only the file.
    camera::KnownCameras other(file);
    ASSERT_TRUE(known.Check("a:443", Fingerprint(1), false).FirstContact);
    struct stat first {};
    ASSERT_EQ(0, stat(file.c_str(), &first));
    ASSERT_TRUE(other.Check("b:443", Fingerprint(2), false).FirstContact);
    // Append mode keeps the two lines already there. The missing newline means that the next store
    // to add an entry has to end this line first, or "d:443" would run into the fingerprint.
    std::ofstream(file, std::ios::app) << "c:443 " << Fingerprint(3);  // no newline
    const struct {
        const char* key;
        int fingerprint;
        bool trusted;
        bool first;
    } cases[] = {
        {"b:443", 2, true, false},   // the other store's line
        {"c:443", 3, true, false},   // the hand-added one
        {"c:443", 4, false, false},  // and its fingerprint holds
        {"d:443", 5, true, true},   {"a:443", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The first store wrote only a:443 itself, so it can know b:443 and c:443 only by reading
        // the file again.
        const auto v = known.Check(c.key, Fingerprint(c.fingerprint), false);
        EXPECT_EQ(v.Trusted, c.trusted) << v.Error;
        EXPECT_EQ(v.FirstContact, c.first);
    }
    // Trusted alone would also fit a first contact, but that would append a second d:443 line and
    // fail the comparison of the contents below.
    EXPECT_TRUE(other.Check("d:443", Fingerprint(5), false).Trusted);
    struct stat last {};
    ASSERT_EQ(0, stat(file.c_str(), &last));
    // The same inode number as after the first contact: the file was extended in place and not
    // replaced by a renamed copy.
    EXPECT_EQ(first.st_ino, last.st_ino);
    std::ifstream in(file);
    std::ostringstream all;
    all << in.rdbuf();
    EXPECT_EQ(all.str(), "a:443 " + Fingerprint(1) + "\nb:443 " + Fingerprint(2) + "\nc:443 " +
                             Fingerprint(3) + "\nd:443 " + Fingerprint(5) + "\n");
}

TEST(KnownCamerasTest, DefaultPathFollowsXdgStateHome) {
    const char* state = std::getenv("XDG_STATE_HOME");
    // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
    const std::string saved = state != nullptr ? state : "";
    setenv("XDG_STATE_HOME", "/srv/state", 1);
    EXPECT_EQ(camera::KnownCameras::DefaultPath(), "/srv/state/tarnwick/known_cameras");
    // A relative value is ignored, as the base directory rules say.
    setenv("XDG_STATE_HOME", "state", 1);
    const char* home = std::getenv("HOME");
    // Without a usable HOME there is no expected path to compare with, so this half is left out.
    if (home != nullptr && home[0] != '\0') {
        EXPECT_EQ(camera::KnownCameras::DefaultPath(),
                  std::filesystem::path(home) / ".local/state/tarnwick/known_cameras");
    }
    // Tests the pointer and not the saved text, so a variable that was set but empty is not
    // confused with one that was unset. The checks above are EXPECTs, which do not leave the test
    // on failure, so this restore is still reached.
    if (state != nullptr) {
        setenv("XDG_STATE_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_STATE_HOME");
    }
}

}  // namespace
