// The Ansible collection tarnwick.cameras end to end: a control machine and two site machines
// as network namespaces joined by veth pairs, each site running its own sshd and its own fleet
// of simulated cameras on its loopback, and ansible-playbook running the collection's example
// playbooks over real ssh.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ansible/AnsibleKit.h"
#include "support/Child.h"
#include "support/Netns.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using ansiblekit::Occurrences;
using ansiblekit::ReadFile;
using ansiblekit::RunToEnd;
using testsupport::Child;
using testsupport::TempDir;

const std::string kSshd = "/usr/sbin/sshd";

// Waits up to ms for file to hold text count times.
bool WaitForFile(const std::string& file, const std::string& text, size_t count, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Occurrences(ReadFile(file), text) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether text holds one of secrets; names the first found.
std::string FindSecret(const std::string& text, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
        if (text.find(secret) != std::string::npos) return secret;
    }
    return "";
}

// The PLAY RECAP line of host: ok, changed, unreachable, failed; empty when it has none.
std::vector<int> Recap(const std::string& output, const std::string& host) {
    const std::regex line(host +
                          R"(\s*:\s*ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+))");
    std::smatch match;
    if (!std::regex_search(output, match, line)) return {};
    return {std::stoi(match[1]), std::stoi(match[2]), std::stoi(match[3]), std::stoi(match[4])};
}

// A site machine: a namespace with its own sshd on its address and a fleet of three simulated
// cameras on its loopback (web ports 8081 to 8083).
struct Site {
    std::string Name;       // inventory host name
    std::string Namespace;  // network namespace
    std::string Address;    // where its sshd listens
    std::unique_ptr<Child> Cameras;
    std::string CameraLog;
    std::unique_ptr<Child> Sshd;
    std::string SshdLog;
};

class AnsibleSites : public ::testing::Test {
  protected:
    const std::string kAdminPassword = "Adm-7hQx2v-secret";
    const std::string kMakerPassword = "Mkr-4pLw9z-secret";
    const std::vector<std::string> kSecrets = {kAdminPassword, kMakerPassword};

    // Starts (or starts again, with a fresh log) a site's cameras with extra switches, their
    // admin account taking password (the playbooks' unless given).
    void StartCameras(Site& site, const std::vector<std::string>& extra,
                      const std::string& password = "") {
        site.Cameras.reset();
        site.CameraLog = dir_.File(site.Name + "-cameras-" + std::to_string(++fleets_) + ".log");
        std::vector<std::string> args = {
            "ip",      "netns", "exec",        site.Namespace, testsupport::SimCameraProgram(),
            "--count", "3",     "--http-port", "8081",         "--restart-ms",
            "300"};
        args.insert(args.end(), extra.begin(), extra.end());
        Child::Options options;
        options.Environment = {
            "TARNWICK_CAM_ADMIN_PASSWORD=" + (password.empty() ? kAdminPassword : password),
            "TARNWICK_CAM_MAKER_USER=maker", "TARNWICK_CAM_MAKER_PASSWORD=" + kMakerPassword};
        options.OutputFile = site.CameraLog;
        site.Cameras = std::make_unique<Child>(args, options);
        ASSERT_TRUE(WaitForFile(site.CameraLog, "listening", 3, 5000)) << ReadFile(site.CameraLog);
    }

    // The site's sshd. The privilege separation folder it needs (/run/sshd) is made on a
    // tmpfs over /run in the private mount namespace that ip netns exec gives it, so that
    // nothing of the machine's /run changes.
    void StartSshd(Site& site) {
        const std::vector<std::string> lines = {
            "ListenAddress " + site.Address,
            "Port 22",
            "HostKey " + dir_.File("host_key"),
            "PidFile " + dir_.File(site.Name + "-sshd.pid"),
            "AuthorizedKeysFile " + dir_.File("authorized_keys"),
            "PermitRootLogin prohibit-password",
            "PubkeyAuthentication yes",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "UsePAM no",
            "StrictModes no",
            "PrintMotd no",
            "PrintLastLog no",
            "Subsystem sftp /usr/lib/openssh/sftp-server",
        };
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        const std::string config = dir_.Write(site.Name + "-sshd_config", text);
        site.SshdLog = dir_.File(site.Name + "-sshd.log");
        Child::Options options;
        options.OutputFile = site.SshdLog;
        site.Sshd = std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", site.Namespace, "sh", "-c",
                                     "mount -t tmpfs -o mode=0755 twsshd /run && "
                                     "mkdir -m 0755 /run/sshd && exec \"$0\" -D -e -f \"$1\"",
                                     kSshd, config},
            options);
        ASSERT_TRUE(WaitForFile(site.SshdLog, "Server listening", 1, 10000))
            << ReadFile(site.SshdLog);
    }

    // The inventory (JSON, which the YAML inventory reads) and the secrets' vars file. The first
    // site lists its cameras; the second finds them by discovery, aimed at its own loopback.
    void WriteInventory() {
        nlohmann::json inventory = {
            {"all",
             {{"vars",
               {{"ansible_user", "root"},
                {"ansible_ssh_private_key_file", dir_.File("client_key")},
                {"tarnwick_cli", TW_CLI_PROGRAM},
                {"tarnwick_verify_interval", 0.2},
                // A test that fails leaves no command line waiting long for a camera it ended.
                {"tarnwick_verify_timeout", 20},
                {"tarnwick_cameras", {"127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"}}}},
              {"children",
               {{"sites", {{"children", nlohmann::json::object()}}},
                {"canary", {{"children", {{"group_" + sites_[0].Name, nullptr}}}}}}}}}};
        for (const Site& site : sites_) {
            inventory["all"]["children"]["sites"]["children"]["group_" + site.Name] = {
                {"hosts",
                 {{site.Name,
                   {{"ansible_host", site.Address},
                    {"tarnwick_package_dir", dir_.File(site.Name + "-pkg")}}}}}};
        }
        nlohmann::json& found = inventory["all"]["children"]["sites"]["children"]
                                         ["group_" + sites_[1].Name]["hosts"][sites_[1].Name];
        found["tarnwick_cameras"] = nlohmann::json::array();
        found["tarnwick_discover"] = true;
        found["tarnwick_discover_target"] = "127.0.0.1";
        dir_.Write("inventory.yml", inventory.dump(1));
        dir_.Write("secrets.yml", nlohmann::json{{"tarnwick_admin_password", kAdminPassword},
                                                 {"tarnwick_maker_user", "maker"},
                                                 {"tarnwick_maker_password", kMakerPassword}}
                                      .dump());
    }

    struct Play {
        int Status = -1;
        std::string Output;
        nlohmann::json Report;
    };

    // Runs one of the collection's example playbooks from the control machine, with the
    // secrets from a vars file, and reads the report it writes (the last one's removed first,
    // unless keep). Meanwhile every process's command line is sampled for a secret.
    Play RunPlaybook(const std::string& playbook, std::vector<std::string> extra,
                     bool keep = false) {
        const std::string report = dir_.File("report.json");
        if (!keep) fs::remove(report);
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         control_,
                                         "ansible-playbook",
                                         ansiblekit::kCollection + "/examples/" + playbook,
                                         "-e",
                                         "@" + dir_.File("secrets.yml"),
                                         "-e",
                                         "tarnwick_report=" + report};
        args.insert(args.end(), extra.begin(), extra.end());
        Child child(args, ansiblekit::Environment(dir_));
        Play play;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while ((play.Status = child.Wait(30)) == -1 && std::chrono::steady_clock::now() < end) {
            SampleCommandLines();
        }
        play.Output = child.Output() + child.Error();
        const std::string text = ReadFile(report);
        if (!text.empty()) play.Report = nlohmann::json::parse(text, nullptr, false);
        return play;
    }

    void SampleCommandLines() {
        DIR* proc = opendir("/proc");
        if (proc == nullptr) return;
        while (const dirent* entry = readdir(proc)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            std::string line = ReadFile(std::string("/proc/") + entry->d_name + "/cmdline");
            for (char& c : line) {
                if (c == '\0') c = ' ';
            }
            ++sampled_;
            if (line.find(TW_CLI_PROGRAM) != std::string::npos) sawCli_ = true;
            if (!FindSecret(line, kSecrets).empty()) leaks_.push_back(line);
        }
        closedir(proc);
    }

    // In this order, so that the sites' daemons end before their namespaces, and those before
    // the folder.
    TempDir dir_{"tw-ansible"};
    std::unique_ptr<testsupport::Namespaces> net_;
    std::string control_;
    std::vector<Site> sites_;
    int fleets_ = 0;
    size_t sampled_ = 0;
    bool sawCli_ = false;
    std::vector<std::string> leaks_;
};

TEST_F(AnsibleSites, RolloutAcrossTwoSitesOverSsh) {
    const std::string skip = testsupport::NamespaceSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (!ansiblekit::SkipReason().empty()) GTEST_SKIP() << ansiblekit::SkipReason();
    if (testsupport::FindProgram("ansible-playbook").empty()) {
        GTEST_SKIP() << "ansible-playbook is not installed (package ansible-core)";
    }
    // Each site's sshd gets a /run of its own from mount, which a minimal system may lack.
    if (testsupport::FindProgram("mount", "/usr/sbin:/sbin").empty()) {
        GTEST_SKIP() << "mount is not installed (package mount)";
    }
    for (const std::string& program : {kSshd, std::string("/usr/bin/ssh-keygen")}) {
        if (access(program.c_str(), X_OK) != 0) {
            GTEST_SKIP() << program
                         << " is not installed (packages openssh-server, "
                            "openssh-client)";
        }
    }
    ASSERT_TRUE(dir_.Valid());
    std::string output;
    for (const char* key : {"host_key", "client_key"}) {
        ASSERT_EQ(0, RunToEnd({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "tw-test", "-f",
                               dir_.File(key)},
                              {}, &output))
            << output;
    }
    dir_.Write("authorized_keys", ReadFile(dir_.File("client_key.pub")));
    ASSERT_EQ("", ansiblekit::InstallCollection(dir_));
    dir_.Write("fw-1.0.7.pck", std::string(64 * 1024, 'F'));

    net_ = std::make_unique<testsupport::Namespaces>("twans");
    testsupport::Namespaces& net = *net_;
    control_ = net.Add("control");
    sites_.resize(2);
    std::string knownHosts;
    for (int i = 0; i < 2; ++i) {
        Site& site = sites_[i];
        const std::string subnet = "10.216." + std::to_string(i + 1) + ".";
        site.Name = "site" + std::to_string(i + 1);
        site.Namespace = net.Add(site.Name);
        site.Address = subnet + "2";
        net.Link(control_, subnet + "1/24", site.Namespace, site.Address + "/24");
        knownHosts += site.Address + " " + ReadFile(dir_.File("host_key.pub"));
    }
    ASSERT_EQ("", net.Error());
    dir_.Write("known_hosts", knownHosts);
    WriteInventory();
    for (Site& site : sites_) {
        ASSERT_NO_FATAL_FAILURE(StartSshd(site));
        ASSERT_NO_FATAL_FAILURE(StartCameras(site, {}));
    }
    const auto uploads = [&](const Site& site) { return ReadFile(site.CameraLog); };

    // Every site's cameras with their versions, in one file on the control machine: the listed
    // ones as info reads them, the discovered ones as discover --info does (with the interface
    // that found them).
    {
        const Play play = RunPlaybook("versions.yml", {});
        ASSERT_EQ(0, play.Status) << play.Output;
        size_t cameras = 0;
        for (const Site& site : sites_) {
            SCOPED_TRACE(site.Name);
            ASSERT_TRUE(play.Report.contains(site.Name)) << play.Report.dump(1);
            EXPECT_EQ(false, play.Report[site.Name]["failed"]);
            for (const auto& camera : play.Report[site.Name]["cameras"]) {
                EXPECT_EQ("SC-100-1.0.6", camera["version"]);
                EXPECT_EQ("ok", camera["reason"]);
                if (&site == &sites_[0]) {
                    EXPECT_EQ("SC-100", camera["product"]);
                    EXPECT_EQ("1.0.6", camera["build"]);
                } else {
                    EXPECT_EQ("lo", camera["interface"]);
                }
                ++cameras;
            }
        }
        EXPECT_EQ(6u, cameras);
    }

    // The second site's cameras refusing the password, and a third site whose machine cannot be
    // reached (no route to it from the control machine): the old file is replaced whole, every
    // site in it, those that failed with why, and the play fails after writing it.
    {
        ASSERT_NO_FATAL_FAILURE(StartCameras(sites_[1], {}, "Other-9vTq-password"));
        const std::string unreachable = dir_.Write(
            "unreachable.yml",
            nlohmann::json{
                {"sites",
                 {{"children",
                   {{"group_site3", {{"hosts", {{"site3", {{"ansible_host", "10.216.9.2"}}}}}}}}}}}}
                .dump());
        const Play play = RunPlaybook("versions.yml",
                                      {"-i", dir_.File("inventory.yml"), "-i", unreachable}, true);
        EXPECT_NE(0, play.Status) << play.Output;
        ASSERT_EQ(3u, play.Report.size()) << play.Report.dump(1);
        EXPECT_EQ(false, play.Report[sites_[0].Name]["failed"]) << play.Report.dump(1);
        EXPECT_EQ(3u, play.Report[sites_[0].Name]["cameras"].size()) << play.Report.dump(1);
        const auto& refused = play.Report[sites_[1].Name];
        EXPECT_EQ(true, refused["failed"]) << refused.dump(1);
        EXPECT_EQ(3u, Occurrences(refused["msg"].get<std::string>(),
                                  ": wrong_admin_credentials (Read Camera info Fail: answer "
                                  "refused: wrong user or password (HTTP 401) for admin)"))
            << refused.dump(1);
        ASSERT_EQ(3u, refused["cameras"].size()) << refused.dump(1);
        for (const auto& camera : refused["cameras"]) {
            EXPECT_EQ("wrong_admin_credentials", camera["reason"]) << camera.dump();
            EXPECT_TRUE(camera["version"].is_null()) << camera.dump();
        }
        EXPECT_EQ(true, play.Report["site3"]["failed"]) << play.Report.dump(1);
        EXPECT_EQ(nlohmann::json::array(), play.Report["site3"]["cameras"]);
        for (const std::string& site : {sites_[1].Name, std::string("site3")}) {
            const std::vector<int> recap = Recap(play.Output, site);
            ASSERT_EQ(4u, recap.size()) << play.Output;
            EXPECT_EQ(1, recap[3]) << site << "\n" << play.Output;
        }
        EXPECT_EQ(0, Recap(play.Output, sites_[0].Name).at(3)) << play.Output;
        EXPECT_EQ("", FindSecret(play.Output + play.Report.dump(), kSecrets)) << play.Output;
        ASSERT_NO_FATAL_FAILURE(StartCameras(sites_[1], {}));
    }

    const std::vector<std::string> rollout = {"-e", "tarnwick_package=" + dir_.File("fw-1.0.7.pck"),
                                              "-e", "tarnwick_version=1.0.7"};
    // Check mode: every camera would be updated, none is sent anything.
    {
        std::vector<std::string> args = rollout;
        args.push_back("--check");
        const Play play = RunPlaybook("rollout.yml", args);
        ASSERT_EQ(0, play.Status) << play.Output;
        ASSERT_EQ(2u, play.Report.size()) << play.Report.dump(1);
        size_t wouldUpdate = 0;
        for (const auto& site : play.Report) wouldUpdate += site["would_update"].size();
        EXPECT_EQ(6u, wouldUpdate) << play.Report.dump(1);
        for (const Site& site : sites_) {
            EXPECT_EQ(0u, Occurrences(uploads(site), "uploads=")) << uploads(site);
            EXPECT_FALSE(fs::exists(dir_.File(site.Name + "-pkg"))) << site.Name;
        }
    }

    // The rollout, at -vvv: every camera updated and proven by its version, each sent its
    // package once; no secret in the output, which shows every ssh command line.
    {
        std::vector<std::string> args = rollout;
        args.push_back("-vvv");
        const Play play = RunPlaybook("rollout.yml", args);
        ASSERT_EQ(0, play.Status) << play.Output;
        EXPECT_NE(std::string::npos, play.Output.find("SSH: EXEC ssh")) << play.Output;
        EXPECT_EQ("", FindSecret(play.Output, kSecrets)) << play.Output;
        ASSERT_EQ(2u, play.Report.size()) << play.Report.dump(1);
        for (const auto& site : play.Report) {
            ASSERT_EQ(3u, site["cameras"].size()) << site.dump(1);
            for (const auto& camera : site["cameras"]) {
                EXPECT_EQ("success", camera["outcome"]) << camera.dump();
                EXPECT_EQ("SC-100-1.0.7", camera["version_after"]) << camera.dump();
            }
        }
        for (const Site& site : sites_) {
            EXPECT_EQ(3u, Occurrences(uploads(site), "uploads=1 complete=1")) << uploads(site);
            EXPECT_EQ(0u, Occurrences(uploads(site), "uploads=2")) << uploads(site);
            const std::vector<int> recap = Recap(play.Output, site.Name);
            ASSERT_EQ(4u, recap.size()) << play.Output;
            EXPECT_LT(0, recap[1]) << play.Output;
            EXPECT_EQ(0, recap[2] + recap[3]) << play.Output;
        }
    }

    // The same again changes nothing.
    {
        const Play play = RunPlaybook("rollout.yml", rollout);
        ASSERT_EQ(0, play.Status) << play.Output;
        for (const Site& site : sites_) {
            const std::vector<int> recap = Recap(play.Output, site.Name);
            ASSERT_EQ(4u, recap.size()) << play.Output;
            EXPECT_EQ(0, recap[1]) << play.Output;
            EXPECT_EQ(3u, Occurrences(uploads(site), "uploads=")) << uploads(site);
        }
        for (const auto& site : play.Report) {
            for (const auto& camera : site["cameras"]) EXPECT_EQ("current", camera["outcome"]);
        }
    }

    // Fresh cameras, those of the canary site refusing uploads: the rollout stops after the
    // canary's wave, the next site is never touched, and the report says so.
    {
        ASSERT_NO_FATAL_FAILURE(StartCameras(sites_[0], {"--upload-mode", "request-failed"}));
        ASSERT_NO_FATAL_FAILURE(StartCameras(sites_[1], {}));
        const Play play = RunPlaybook("rollout.yml", rollout);
        EXPECT_NE(0, play.Status) << play.Output;
        const std::vector<int> canary = Recap(play.Output, sites_[0].Name);
        ASSERT_EQ(4u, canary.size()) << play.Output;
        EXPECT_EQ(1, canary[3]) << play.Output;
        EXPECT_EQ(std::vector<int>{}, Recap(play.Output, sites_[1].Name)) << play.Output;
        EXPECT_EQ(0u, Occurrences(uploads(sites_[1]), "uploads=")) << uploads(sites_[1]);
        ASSERT_EQ(1u, play.Report.size()) << play.Report.dump(1);
        EXPECT_EQ(sites_[0].Name, play.Report[0]["site"]);
        EXPECT_EQ(true, play.Report[0]["failed"]);
        // Each canary camera failed, or was never started because the first failure halted the
        // site's run (max_failures: 1): on a busy machine a worker may come to take its camera
        // only after that.
        const auto& cameras = play.Report[0]["cameras"];
        ASSERT_EQ(3u, cameras.size()) << play.Report.dump(1);
        size_t failed = 0;
        for (const auto& camera : cameras) {
            if (camera["outcome"] == "failure") {
                ++failed;
                continue;
            }
            EXPECT_EQ("skipped", camera["outcome"]) << camera.dump();
            EXPECT_EQ("Not started: halted after 1 failure", camera["message"]) << camera.dump();
        }
        EXPECT_LE(1u, failed) << play.Report.dump(1);
        // Only the cameras that failed were sent a package, and none took it.
        EXPECT_LE(Occurrences(uploads(sites_[0]), "uploads="), failed) << uploads(sites_[0]);
        EXPECT_EQ(0u, Occurrences(uploads(sites_[0]), "-> 200, package")) << uploads(sites_[0]);
    }

    // The site machines' processes (tarnwick-cli among them) were seen, never with a secret.
    EXPECT_TRUE(sawCli_) << sampled_ << " command lines sampled";
    EXPECT_EQ(std::vector<std::string>{}, leaks_);
}

}  // namespace
