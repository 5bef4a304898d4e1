// tarnwick-cli against every kind of file it may be handed instead of the one it reads (hosts
// file, package, CA file, known_cameras), and against camera addresses that are not exactly
// host[:port] or a scheme and an authority: each is a usage error naming the file or the entry
// (masked, escaped, cut), never a crash, a hang, a silent cut or a fresh start of trust.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/FakePeer.h"
#include "support/FleetCamera.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;

constexpr int kUsage = 2;

class CliFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(dir_.Valid()); }

    struct Run {
        int Status;
        std::string Out;
        std::string Err;
    };
    Run Cli(std::vector<std::string> args, const std::string& input = "") {
        args.insert(args.begin(), TW_CLI_PROGRAM);
        Child::Options options;
        options.Environment = {"XDG_CONFIG_HOME=" + dir_.File("config"),
                               "XDG_STATE_HOME=" + dir_.File("state"),
                               std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword};
        options.Unset = {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
        options.Input = input;
        Child child(args, options);
        EXPECT_TRUE(child.Started());
        // Generous for a busy machine; a run that hangs on a file fails here.
        const int status = child.Wait(60000);
        return Run{status, child.Output(), child.Error()};
    }

    testsupport::TempDir dir_{"tw-cli-files"};
};

// What a row puts where the file is expected.
enum class Kind { Missing, Folder, Fifo, Device, Unreadable, Empty, Binary, Huge, OthersWrite };

const char* KindName(Kind kind) {
    static const char* const names[] = {"missing",  "a folder",   "a FIFO",
                                        "a device", "unreadable", "empty",
                                        "binary",   "huge",       "writable by others"};
    return names[static_cast<int>(kind)];
}

TEST_F(CliFilesTest, EveryFileIsWhatItClaimsOrAUsageError) {
    // An address where nothing listens: a run that gets as far as the cameras fails there.
    const std::string closed = testsupport::Loopback(testsupport::FreePort());
    const std::string https = "https://" + closed;
    const std::string binary = [] {
        std::string bytes;
        for (int i = 0; i < 4096; ++i) bytes += static_cast<char>(i * 131 % 251);
        return bytes;
    }();
    const std::string knownFile = dir_.File("state/tarnwick/known_cameras");
    const struct {
        const char* file;  // what the row hands in
        Kind kind;
        int status;        // kUsage, or the status of a run that reached the closed camera
        const char* says;  // in the error; empty: no message about the file
    } rows[] = {
        {"hosts", Kind::Missing, kUsage, "cannot read the hosts file"},
        {"hosts", Kind::Folder, kUsage, "is a folder, not a regular file"},
        {"hosts", Kind::Fifo, kUsage, "is a FIFO, not a regular file"},
        {"hosts", Kind::Device, kUsage, "is a device, not a regular file"},
        {"hosts", Kind::Unreadable, kUsage, "Permission denied"},
        {"hosts", Kind::Empty, kUsage, "no camera given: the hosts file"},
        {"hosts", Kind::Binary, kUsage, ", line 1: not a camera address"},
        {"hosts", Kind::Huge, kUsage, "is larger than 8 MiB"},
        {"package", Kind::Missing, kUsage, "File does not exist"},
        {"package", Kind::Folder, kUsage, "is actually a directory"},
        {"package", Kind::Fifo, kUsage, "is a FIFO, not a regular file"},
        {"package", Kind::Device, kUsage, "is a device, not a regular file"},
        {"package", Kind::Unreadable, kUsage, "Permission denied"},
        {"package", Kind::Empty, kUsage, "the package"},
        // A package is binary: taken, and the run goes on to the camera.
        {"package", Kind::Binary, 3, ""},
        {"package", Kind::Huge, kUsage, "is larger than 2047 MiB"},
        {"ca", Kind::Missing, kUsage, "File does not exist"},
        {"ca", Kind::Folder, kUsage, "is actually a directory"},
        {"ca", Kind::Fifo, kUsage, "is a FIFO, not a regular file"},
        {"ca", Kind::Device, kUsage, "is a device, not a regular file"},
        {"ca", Kind::Unreadable, kUsage, "Permission denied"},
        {"ca", Kind::Empty, kUsage, "holds no PEM certificate"},
        {"ca", Kind::Binary, kUsage, "holds no PEM certificate"},
        {"ca", Kind::Huge, kUsage, "is larger than 16 MiB"},
        // No known_cameras yet, or an empty one: no camera known, the run goes on.
        {"known", Kind::Missing, 3, ""},
        {"known", Kind::Folder, kUsage, "is not a regular file"},
        {"known", Kind::Fifo, kUsage, "is not a regular file"},
        {"known", Kind::Device, kUsage, "is not a regular file"},
        {"known", Kind::Unreadable, kUsage, "Permission denied"},
        {"known", Kind::Empty, 3, ""},
        {"known", Kind::Binary, kUsage, ", line 1: "},
        {"known", Kind::Huge, kUsage, "is larger than 16 MiB"},
        {"known", Kind::OthersWrite, kUsage, "may be written by others than you"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string name = std::string(row.file) + ", " + KindName(row.kind);
        SCOPED_TRACE(name);
        if (row.kind == Kind::Unreadable && geteuid() == 0) {
            std::printf("skipped \"%s\": root reads a file of mode 000\n", name.c_str());
            continue;
        }
        const bool known = row.file == std::string("known");
        if (known) {
            fs::remove_all(dir_.File("state"));
            fs::create_directories(dir_.File("state/tarnwick"));
            fs::permissions(dir_.File("state/tarnwick"), fs::perms::owner_all);
        }
        const std::string path = known ? knownFile : dir_.File("file-" + std::to_string(++n));
        switch (row.kind) {
            case Kind::Missing:
                break;
            case Kind::Folder:
                fs::create_directory(path);
                break;
            case Kind::Fifo:
                ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
                break;
            case Kind::Device:
                fs::create_symlink(row.file == std::string("ca") ? "/dev/null" : "/dev/zero", path);
                break;
            case Kind::Unreadable:
                dir_.Write(fs::path(path).lexically_relative(dir_.Path()), "127.0.0.1\n");
                fs::permissions(path, fs::perms::none);
                break;
            case Kind::Empty:
                dir_.Write(fs::path(path).lexically_relative(dir_.Path()), "");
                break;
            case Kind::Binary:
                dir_.Write(fs::path(path).lexically_relative(dir_.Path()), binary);
                break;
            case Kind::Huge:
                if (row.file == std::string("hosts")) {
                    // One line of 32 MiB: refused without reading it whole or echoing it.
                    std::ofstream(path) << std::string(32u << 20, 'a');
                } else {
                    const off_t size =
                        row.file == std::string("package") ? off_t(3) << 30 : off_t(64) << 20;
                    dir_.Sparse(fs::path(path).lexically_relative(dir_.Path()), size);
                }
                break;
            case Kind::OthersWrite:
                dir_.Write(fs::path(path).lexically_relative(dir_.Path()), "");
                fs::permissions(
                    path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
                break;
        }
        if (known && row.kind != Kind::OthersWrite && row.kind != Kind::Unreadable &&
            fs::is_regular_file(fs::symlink_status(path))) {
            fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        }
        std::vector<std::string> args;
        if (row.file == std::string("hosts")) args = {"info", "--hosts-file", path};
        if (row.file == std::string("package")) args = {"update", "--package", path, closed};
        if (row.file == std::string("ca")) args = {"info", "--tls-ca", path, https};
        if (known) args = {"info", https};
        const Run run = Cli(args);
        EXPECT_EQ(run.Status, row.status) << run.Err;
        if (row.says[0] != '\0') {
            EXPECT_NE(run.Err.find(path), std::string::npos) << run.Err;
            EXPECT_NE(run.Err.find(row.says), std::string::npos) << run.Err;
        }
        // Whatever the file holds, the message stays short.
        EXPECT_LT(run.Err.size(), 2000u);
        if (known && row.status == kUsage) {
            // Left as it was: trust does not start over.
            EXPECT_EQ(fs::exists(knownFile) && fs::is_regular_file(knownFile) &&
                          fs::file_size(knownFile) == 0,
                      row.kind == Kind::OthersWrite);
        }
    }
}

// Addresses given on the command line and in a hosts file: only exactly host[:port] and
// http(s)://host[:port] are taken; the rest is named (password masked, escaped, cut to 80
// characters) and nothing is connected to.
TEST_F(CliFilesTest, AddressesAreTakenOnlyAsWritten) {
    const std::string pw = kAdminPassword;
    const struct {
        std::string entry;
        std::string shown;  // how the message names it
        const char* why;
    } rows[] = {
        {"127.0.0.1:8080/cgi/x", "127.0.0.1:8080/cgi/x", "takes no path"},
        {"127.0.0.1:8080?x=1", "127.0.0.1:8080?x=1", "takes no path"},
        {"127.0.0.1 x:8080", "127.0.0.1 x:8080", "blanks"},
        {"admin:" + pw + "@127.0.0.1:8080", "admin:****@127.0.0.1:8080", "no user or password"},
        {"https://admin:" + pw + "@cam", "https://admin:****@cam", "no user or password"},
        {"127.0.0.1:21101x", "127.0.0.1:21101x", "the port must be"},
        {"127.0.0.1:0", "127.0.0.1:0", "the port must be"},
        {"127.0.0.1:65536", "127.0.0.1:65536", "the port must be"},
        {"https://ca\xc2\x9bm", "https://ca\\xc2\\x9bm", "control characters"},
        {"ca\x9b[2Jm", "ca\\x9b[2Jm", "control characters"},
        {"ca\xff\xfem", "ca\\xff\\xfem", "IPv4 address or a DNS name"},
        {std::string(200, 'x'), std::string(77, 'x') + "...", "each part of a host name"},
        {"admin:" + std::string(100, 's') + "@cam", "admin:****@cam", "no user or password"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        const Run given = Cli({"info", row.entry});
        EXPECT_EQ(given.Status, kUsage);
        EXPECT_NE(given.Err.find("not a camera address: " + row.shown + " ("), std::string::npos)
            << given.Err;
        EXPECT_NE(given.Err.find(row.why), std::string::npos) << given.Err;
        EXPECT_EQ(given.Err.find(pw), std::string::npos);
        EXPECT_EQ(given.Err.find("connect"), std::string::npos);

        const std::string hosts = dir_.Write("hosts", "# the site\n" + row.entry + "\n");
        const Run listed = Cli({"info", "--hosts-file", hosts});
        EXPECT_EQ(listed.Status, kUsage);
        EXPECT_NE(listed.Err.find("the hosts file " + hosts +
                                  ", line 2: not a camera address: " + row.shown + " ("),
                  std::string::npos)
            << listed.Err;
        EXPECT_EQ(listed.Err.find(pw), std::string::npos);
    }

    // A hosts file's line is never cut at a zero byte or a control character, and a long one is
    // named, not echoed.
    const struct {
        std::string line;
        std::string says;
    } lines[] = {
        {std::string("127.0.0.1:8080\0:9090", 20),
         "line 2: not a camera address: 127.0.0.1:8080\\x00:9090 (control characters"},
        {std::string("127.0.0.1\0:8080", 15),
         "line 2: not a camera address: 127.0.0.1\\x00:8080 (control characters"},
        {std::string(5000, 'a'), "line 2: the line is longer than 1024 bytes"},
    };
    for (const auto& row : lines) {
        SCOPED_TRACE(row.says);
        const std::string hosts = dir_.Write("hosts", "127.0.0.1:1\n" + row.line + "\n");
        const Run run = Cli({"info", "--hosts-file", hosts});
        EXPECT_EQ(run.Status, kUsage);
        EXPECT_NE(run.Err.find(row.says), std::string::npos) << run.Err;
        EXPECT_LT(run.Err.size(), 400u);
    }
}

}  // namespace
