// The collection's modules as Ansible runs them on a managed host (the module file with its
// arguments file), against simulated cameras on loopback: what they send, what they return,
// when a task fails or changes something.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ansible/AnsibleKit.h"
#include "support/Child.h"
#include "support/SimPackage.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "tools/simcam/Models.h"
#include "tools/simcam/SimCamera.h"

namespace {

namespace fs = std::filesystem;
using ansiblekit::RunToEnd;
using nlohmann::json;
using testsupport::Child;
using testsupport::TempDir;

// The tests search everything a module prints for these two passwords, so they must be strings
// that no ordinary message contains. A plain word such as the account name maker would be found in
// harmless text and fail the search.
constexpr const char* kAdminPassword = "Adm1n-Qz7-secret";
constexpr const char* kMakerPassword = "Mak3r-Lp4-secret";

// Gives each test a freshly installed collection, a package file and, on request, three simulated
// cameras. A test calls StartCameras before Address, because the ports are known only then, and
// RunModule as often as it likes. Tests that use a fake tarnwick-cli start no cameras at all.
class AnsibleModules : public ::testing::Test {
  protected:
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests can
    // rely on the installed collection without checking for it again. The package is 4096 equal
    // bytes and names no product or version; WriteCatalog makes its packages with MakePackage
    // instead.
    void SetUp() override {
        const std::string skip = ansiblekit::SkipReason();
        if (!skip.empty()) GTEST_SKIP() << skip;
        ASSERT_TRUE(dir_.Valid());
        ASSERT_EQ("", ansiblekit::InstallCollection(dir_));
        package_ = dir_.Write("fw.pck", std::string(4096, 'P'));
    }

    // Three cameras, each changed by change(config, its index) first.
    void StartCameras(const std::function<void(simcam::Config&, int)>& change) {
        // Dropping the cameras of an earlier call also drops their counters, so a test that loops
        // over rows counts the uploads and resets of one row alone.
        cameras_.clear();
        for (int i = 0; i < 3; ++i) {
            simcam::Config config;
            // Port 0 lets the system choose a free port, so that tests running side by side do not
            // collide. Address reads the chosen port back from the started camera.
            config.HttpPort = 0;
            config.DiscoveryEnabled = false;
            config.AdminPassword = kAdminPassword;
            config.MakerUser = "maker";
            config.MakerPassword = kMakerPassword;
            config.FinishScript = {"0"};
            config.UploadCloseAfterAnswer = true;
            config.Restart = simcam::RestartMode::NewVersion;
            config.RestartMs = 50;
            // The change comes after the defaults, so a row can override them, as the one with
            // another maker password does. An empty function has to be skipped, because calling an
            // empty std::function throws.
            if (change) change(config, i);
            cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
            // A failed ASSERT leaves only this function, not the test that called it. Callers
            // therefore wrap the call in ASSERT_NO_FATAL_FAILURE, or they would go on with fewer
            // than three cameras and index past the end of cameras_.
            ASSERT_TRUE(cameras_.back()->Start());
        }
    }

    std::string Address(int i) const {
        return "127.0.0.1:" + std::to_string(cameras_[i]->HttpPort());
    }

    // Runs module as Ansible does on a managed host: its file with an arguments file. Returns
    // its exit status; its JSON result in result, all it printed in output.
    int RunModule(const std::string& module, const json& args, json& result, std::string& output) {
        // The counter gives each call its own file: args-1.json, then args-2.json. The arguments
        // of an earlier run thus stay in the folder unchanged while the test runs.
        const std::string argsFile = dir_.Write("args-" + std::to_string(++runs_) + ".json",
                                                json{{"ANSIBLE_MODULE_ARGS", args}}.dump());
        auto env = ansiblekit::Environment(dir_);
        // Environment lists PYTHONPATH among the variables to unset. It is taken off that list
        // before the collection's path is set, so that the two instructions do not contradict each
        // other and the module can import the collection's own Python code.
        std::erase(env.Unset, "PYTHONPATH");
        env.Environment.push_back("PYTHONPATH=" + ansiblekit::CollectionsPath(dir_));
        const std::string file = ansiblekit::CollectionsPath(dir_) +
                                 "/ansible_collections/tarnwick/cameras/plugins/modules/" + module +
                                 ".py";
        Child child({ansiblekit::kPython, file, argsFile}, env);
        const int status = child.Wait(60000);
        output = child.Output() + child.Error();
        // Only standard output is parsed, since a warning on standard error would break the JSON.
        // With exceptions turned off, bad JSON gives a discarded value instead of throwing, so
        // callers check is_object before they read fields. The combined text in output serves the
        // failure messages and the search for passwords.
        result = json::parse(child.Output(), nullptr, false);
        return status;
    }

    // A catalog for the fleet of TwoProducts in dir/folder, with its packages: SC-100 in two
    // steps (1.5.0 before 2.0.0), SC-200 in one. Returns its path.
    std::string WriteCatalog(const std::string& folder) {
        // Each test passes its own folder name, so the catalog and its packages lie together,
        // apart from whatever a playbook copies elsewhere.
        fs::create_directories(dir_.File(folder));
        for (const auto& [file, product, version] :
             {std::tuple{"sc100-1.5.0.pck", "SC-100", "1.5.0"},
              std::tuple{"sc100-2.0.0.pck", "SC-100", "2.0.0"},
              std::tuple{"sc200-2.1.0.pck", "SC-200", "2.1.0"}}) {
            // The function returns a string, and ASSERT works only in functions returning void.
            // EXPECT records the failure and lets the remaining packages be written.
            EXPECT_TRUE(
                testsupport::MakePackage(dir_.File(folder + "/" + file), product, version, 3000));
        }
        return dir_.Write(folder + "/catalog.yml", testsupport::MixedCatalogText());
    }

    // Cameras 0 and 1 are SC-100 at 1.0.6, camera 2 an SC-200 at 2.0.0.
    static void TwoProducts(simcam::Config& c, int i) {
        // The uneven split matters to the rows that send one package to two products: they expect
        // the refusal to count SC-100 (2) and SC-200 (1).
        simcam::SetModel(c, i < 2 ? "SC-100" : "SC-200", i < 2 ? "1.0.6" : "2.0.0");
    }
    // The packages each camera of TwoProducts gets from WriteCatalog's catalog, in order.
    const std::vector<std::string> paths_ = {"sc100-1.5.0.pck, sc100-2.0.0.pck",
                                             "sc100-1.5.0.pck, sc100-2.0.0.pck", "sc200-2.1.0.pck"};
    // The versions each camera should report as installed, in order, matching paths_ entry by
    // entry: camera 0 gets the 1.5.0 package and then the 2.0.0 one. The last version of an entry
    // is the one its camera must end at. A change to WriteCatalog's packages has to be made in
    // both lists.
    const std::vector<std::vector<std::string>> installed_ = {
        {"1.5.0", "2.0.0"}, {"1.5.0", "2.0.0"}, {"2.1.0"}};

    // Declared before cameras_ and therefore destroyed after it: the cameras are gone before the
    // folder object is.
    TempDir dir_{"tw-ansible-modules"};
    std::string package_;
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
    int runs_ = 0;
};

// Runs the real tarnwick-cli through the modules, one table row at a time. A row states what the
// task asks and how the cameras behave, then what must come back and what the cameras must have
// counted. Checking both sides catches a module that reports one thing while the cameras saw
// another.
TEST_F(AnsibleModules, SendWhatTheTaskAsksAndFailOrChangeByTheCamerasOutcomes) {
    // Makes a camera change that gives the camera numbered which the stated build and leaves the
    // others at their defaults. atVersion("1.0.7", 0) thus makes camera 0 current for a task
    // expecting 1.0.7, while cameras 1 and 2 still need the update. The inner function captures by
    // copy, because it is called after atVersion has returned and its arguments are gone.
    const auto atVersion = [](const std::string& build, int which) {
        return [=](simcam::Config& c, int i) {
            if (i == which)
                c.Groups = {{"General",
                             {{"Brand", "SimCam"}, {"ProdNbr", "SC-100"}, {"ProdBuild", build}}}};
        };
    };
    const auto twoProducts = TwoProducts;
    // The last two fields have defaults, so most rows leave them out. An empty Outcomes means that
    // no camera records may come back; unless ReadFirst is set, it also means that no camera may
    // have been contacted.
    const struct Row {
        std::string Name;
        std::string Module;
        json Args;  // hosts (the three cameras unless given), cli and the passwords added
        bool CheckMode;
        std::function<void(simcam::Config&, int)> Cameras;
        bool Failed;
        bool Changed;
        std::string Msg;                    // part of msg
        std::vector<std::string> Outcomes;  // per camera; empty: no records
        int Uploads;                        // complete uploads over the three cameras
        int Resets;
        std::vector<int> WouldUpdate;  // the cameras listed in would_update or would_reset
        std::string Stderr = "";       // part of the stderr returned
        bool ReadFirst = false;        // refused after tarnwick-cli read the cameras
    } rows[] = {
        {"reset without confirm sends nothing",
         "camera_reset",
         json::object(),
         false,
         {},
         true,
         false,
         "set confirm: true",
         {},
         0,
         0,
         {}},
        {"reset",
         "camera_reset",
         {{"confirm", true}},
         false,
         {},
         false,
         true,
         "3 cameras reset",
         {"success", "success", "success"},
         0,
         3,
         {}},
        {"reset in check mode reads only",
         "camera_reset",
         {{"confirm", true}},
         true,
         {},
         false,
         true,
         "would be reset",
         {"success", "success", "success"},
         0,
         0,
         {0, 1, 2}},
        {"one camera refusing the package fails the task, the others changed",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"verify", true}, {"verify_interval", 0.1}},
         false,
         [](simcam::Config& c, int i) {
             // Camera 1 refuses while cameras 0 and 2 accept, so the task has to report failed and
             // changed together. Reporting the failure alone would hide that two cameras now run
             // other firmware.
             if (i == 1) c.Upload = simcam::UploadMode::RequestFailed;
         },
         true,
         true,
         "1 failed",
         {"success", "failure", "success"},
         3,  // the refusal comes after the whole package
         0,
         {}},
        {"a camera already current is sent nothing",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"expect_version", "1.0.7"}, {"skip_current", true}},
         false,
         atVersion("1.0.7", 0),
         false,
         true,
         "2 updated, 1 already current",
         {"current", "success", "success"},
         2,
         0,
         {}},
        {"check mode lists the cameras not current and sends nothing",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"expect_version", "1.0.7"}, {"skip_current", true}},
         true,
         atVersion("1.0.7", 0),
         false,
         true,
         "2 of 3 cameras would be updated",
         {"current", "planned", "planned"},
         0,
         0,
         {1, 2}},
        {"check mode without skip_current lists every camera",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"expect_version", "1.0.7"}, {"verify", true}},
         true,
         atVersion("1.0.7", 0),
         false,
         true,
         "3 of 3",
         {"planned", "planned", "planned"},
         0,
         0,
         {0, 1, 2}},
        {"check mode leaves out other products",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"product", {"SC-900"}}},
         true,
         {},
         false,
         false,
         "0 of 3",
         {"skipped", "skipped", "skipped"},
         0,
         0,
         {}},
        {"a refused maker account is named as it is, the password masked nowhere else",
         "camera_firmware",
         {{"src", "PACKAGE"}},
         false,
         [](simcam::Config& c, int) { c.MakerPassword = "other"; },
         true,
         false,
         "3 failed",
         {"failure", "failure", "failure"},
         0,  // refused before a package byte
         0,
         {},
         "wrong user or password (HTTP 401) for the maker account maker"},
        {"skip_current without expect_version sends nothing, in the command line's words",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"skip_current", true}},
         false,
         {},
         true,
         false,
         "(usage error, nothing was done): tarnwick-cli: --skip-current needs --expect-version",
         {},
         0,
         0,
         {}},
        {"check mode refuses what the real run refuses, in the command line's words",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"expect_version", "1.0.7"}},
         true,
         {},
         true,
         false,
         "(usage error, nothing was done): tarnwick-cli: --expect-version needs --verify",
         {},
         0,
         0,
         {}},
        {"check mode without the package on the managed host yet still reads the cameras",
         "camera_firmware",
         {{"src", "/nonexistent/tarnwick-fw.pck"}, {"verify", true}},
         true,
         {},
         false,
         true,
         "3 of 3 cameras would be updated",
         {"planned", "planned", "planned"},
         0,
         0,
         {0, 1, 2}},
        {"check mode fails when a camera cannot be read, naming the others it would update",
         "camera_firmware",
         {{"src", "PACKAGE"}},
         true,
         [](simcam::Config& c, int i) {
             // Camera 1 keeps a brand but loses its product number and build, so reading it yields
             // a failure. The row expects changed to be false, yet would_update still names
             // cameras 0 and 2.
             if (i == 1) c.Groups = {{"General", {{"Brand", "SimCam"}}}};
         },
         true,
         false,
         "1 of 3 cameras could not be read",
         {"planned", "failure", "planned"},
         0,
         0,
         {0, 2}},
        {"one package for cameras of two products is refused by the command line, nothing sent",
         "camera_firmware",
         {{"src", "PACKAGE"}},
         false,
         twoProducts,
         true,
         false,
         "(usage error, nothing was done): tarnwick-cli: --package fits one product; the cameras "
         "report SC-100 (2), SC-200 (1): narrow with --product or say --any-product",
         {},
         0,
         0,
         {},
         "",
         true},
        {"check mode refuses the same",
         "camera_firmware",
         {{"src", "PACKAGE"}},
         true,
         twoProducts,
         true,
         false,
         "--package fits one product; the cameras report SC-100 (2), SC-200 (1)",
         {},
         0,
         0,
         {},
         "",
         true},
        {"any_product sends it to cameras of several products on purpose",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"any_product", true}},
         false,
         twoProducts,
         false,
         true,
         "3 updated",
         {"success", "success", "success"},
         3,
         0,
         {}},
        {"src and catalog together are refused before anything runs",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"catalog", "/etc/tarnwick/catalog.yml"}},
         false,
         {},
         true,
         false,
         "mutually exclusive: src|catalog",
         {},
         0,
         0,
         {}},
        {"neither src nor catalog is refused before anything runs, also in check mode",
         "camera_firmware",
         json::object(),
         true,
         {},
         true,
         false,
         "one of the following is required: src, catalog",
         {},
         0,
         0,
         {}},
        {"a usage error of the command line fails the task",
         "camera_firmware",
         {{"src", "PACKAGE"}, {"jobs", 0}},
         false,
         {},
         true,
         false,
         "tarnwick-cli ended with status 2 (usage error, nothing was done): --jobs",
         {},
         0,
         0,
         {}},
        {"a wrong password fails the read, each camera named with its cause, the password "
         "shown nowhere",
         "camera_info",
         {{"password", "Wr0ng-Xy9-secret"}},
         false,
         {},
         true,
         false,
         ": wrong_admin_credentials (Read Camera info Fail: answer refused: wrong user or "
         "password (HTTP 401) for admin); 127.0.0.1:",
         {"failure", "failure", "failure"},
         0,
         0,
         {}},
        {"a refused reset names each camera's cause too",
         "camera_reset",
         {{"password", "Wr0ng-Xy9-secret"}, {"confirm", true}},
         false,
         {},
         true,
         false,
         ": wrong_admin_credentials (Factory reset failed: answer refused: wrong user or password "
         "(HTTP 401) for admin)",
         {"failure", "failure", "failure"},
         0,
         0,
         {}},
        {"a host that looks like an option is refused",
         "camera_reset",
         {{"hosts", {"--discover"}}, {"confirm", true}},
         false,
         {},
         true,
         false,
         "begins with -: '--discover'",
         {},
         0,
         0,
         {}},
        {"a host with a password in it is refused, the password shown nowhere",
         "camera_info",
         {{"hosts", {"admin:Wr0ng-Xy9-secret@127.0.0.1:8080"}}},
         false,
         {},
         true,
         false,
         "'admin:****@127.0.0.1:8080'",
         {},
         0,
         0,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        // New cameras for each row, with counters at zero. Without the wrapper a camera that
        // failed to start would end StartCameras but not this loop.
        ASSERT_NO_FATAL_FAILURE(StartCameras(row.Cameras));
        json args = row.Args;
        // The ports differ from row to row, so the table cannot hold the addresses. Rows that
        // bring their own hosts, such as the one that looks like an option, keep them.
        if (!args.contains("hosts")) args["hosts"] = {Address(0), Address(1), Address(2)};
        // The word PACKAGE in a row means the file written by SetUp, whose path is not known when
        // the table is written. Another src is left alone, such as the path that does not exist; a
        // row without src yields the empty string here and gets none.
        if (args.value("src", "") == "PACKAGE") args["src"] = package_;
        args["cli"] = TW_CLI_PROGRAM;
        // Rows about a wrong password bring their own, which must not be overwritten here.
        if (!args.contains("password")) args["password"] = kAdminPassword;
        if (row.Module == "camera_firmware") {
            args["maker_user"] = "maker";
            args["maker_password"] = kMakerPassword;
        }
        // Ansible passes check mode to a module as this internal argument, so setting it has the
        // effect of running the task with --check.
        args["_ansible_check_mode"] = row.CheckMode;

        json result;
        std::string output;
        const int status = RunModule(row.Module, args, result, output);
        // Must come before the lookups below: value() throws on anything but an object, and the
        // test would then end without showing what the module printed.
        ASSERT_TRUE(result.is_object()) << output;
        EXPECT_EQ(row.Failed ? 1 : 0, status) << output;
        // A missing field counts as false here and for changed, since a module need not mention
        // failed when it succeeds.
        EXPECT_EQ(row.Failed, result.value("failed", false)) << output;
        EXPECT_EQ(row.Changed, result.value("changed", false)) << output;
        EXPECT_NE(std::string::npos, result.value("msg", "").find(row.Msg)) << output;
        // The outcomes are compared as a whole list, so their number and order count too. For the
        // row in which camera 1 refuses the package, the list must read success, failure, success,
        // in the order of the hosts given.
        std::vector<std::string> outcomes;
        for (const auto& camera : result.value("cameras", json::array()))
            outcomes.push_back(camera["outcome"]);
        EXPECT_EQ(row.Outcomes, outcomes) << output;
        // A row without Stderr holds an empty string, which find reports at position 0, so the
        // check passes for it whatever was printed.
        EXPECT_NE(std::string::npos, result.value("stderr", "").find(row.Stderr)) << output;

        int uploads = 0;
        int resets = 0;
        int connections = 0;
        for (const auto& camera : cameras_) {
            // The counters come from the cameras themselves and so do not depend on what the
            // module says. UploadsComplete counts whole packages: the row with one refusing camera
            // expects 3, because that camera answers after it has received everything.
            const simcam::Stats stats = camera->GetStats();
            uploads += stats.UploadsComplete;
            resets += stats.ResetRequests;
            connections += stats.Connections;
        }
        EXPECT_EQ(row.Uploads, uploads);
        EXPECT_EQ(row.Resets, resets);
        // A task refused before tarnwick-cli runs sends nothing at all.
        if (row.Outcomes.empty() && !row.ReadFirst) {
            // This covers rows the module refuses by itself, such as src together with catalog,
            // and rows tarnwick-cli refuses on its options alone, such as jobs 0. Rows marked
            // ReadFirst are left out, because the products must be read from the cameras before
            // the refusal can name them.
            EXPECT_EQ(0, connections);
        }
        if (row.CheckMode) {
            // Turns the camera numbers of the row into this run's addresses: {1, 2} becomes the
            // addresses of cameras 1 and 2, in that order. A missing key reads as an empty list,
            // which is what a row refused in check mode expects.
            std::vector<std::string> expected;
            for (int i : row.WouldUpdate) expected.push_back(Address(i));
            const char* key = row.Module == "camera_reset" ? "would_reset" : "would_update";
            EXPECT_EQ(expected, result.value(key, std::vector<std::string>{})) << output;
        }

        // The passwords reach tarnwick-cli in its environment: never in what is returned.
        for (const char* secret : {kAdminPassword, kMakerPassword, "Wr0ng-Xy9-secret"}) {
            // output holds standard output and standard error, so this covers the returned
            // message, the returned command and any traceback. The wrong password is searched for
            // as well, since some rows pass it as the password or inside a host.
            EXPECT_EQ(std::string::npos, output.find(secret)) << output;
        }
        if (result.contains("cmd")) {
            // cmd is there only when the module got as far as building a command, hence the
            // condition. The hosts must follow a bare --, after which a host beginning with a dash
            // can no longer be taken for an option.
            EXPECT_EQ(TW_CLI_PROGRAM, result["cmd"][0]);
            const auto dashes = std::find(result["cmd"].begin(), result["cmd"].end(), "--");
            EXPECT_NE(result["cmd"].end(), dashes) << "hosts after --";
        }
    }
}

// Each option reaches tarnwick-cli as its long option, lists repeated, hosts after --; the
// passwords reach it in its environment alone.
TEST_F(AnsibleModules, OptionsBecomeLongOptionsAndPasswordsTheEnvironment) {
    // A stand-in for tarnwick-cli that keeps its arguments and environment and reports nothing.
    const std::string fake = dir_.Write("fake-cli",
                                        "#!/bin/sh\n"
                                        "printf '%s\\n' \"$@\" > \"$0.args\"\n"
                                        "env > \"$0.env\"\n"
                                        "echo '[]'\n");
    // The system refuses to run a script without the execute bit, and writing the file is not
    // relied on to set it. Adding the bit leaves the other permissions as they are.
    fs::permissions(fake, fs::perms::owner_exec, fs::perm_options::add);
    // Sets nearly every option of a plain package rollout at once, so that a renamed or dropped
    // option shows up in the comparison. The files and cameras named here need not exist, since
    // the fake program opens nothing and contacts nobody.
    const json rollout = {{"src", package_},
                          {"verify", true},
                          {"expect_version", "2.1"},
                          {"skip_current", true},
                          {"verify_timeout", 60},
                          {"verify_interval", 0.5},
                          {"product", {"SC-100", "SC-200"}},
                          {"canary", 2},
                          {"max_failures", "10%"},
                          {"retries", 3},
                          {"retry_delay", 1.5},
                          {"limit_rate", "50Mbit/s"},
                          {"journal", "/var/lib/rollout.journal"},
                          {"hosts_file", "/etc/cameras.txt"},
                          {"discover", true},
                          {"jobs", 8},
                          {"user", "operator"},
                          {"auth", "digest"},
                          {"tls_ca", "/etc/ca.pem"},
                          {"tls_fingerprint", "AB:CD"},
                          {"tls_new", "refuse"},
                          {"hosts", {"cam-1", "cam-2:8081"}},
                          {"maker_user", "maker"},
                          {"maker_password", kMakerPassword}};
    // The options that choose and reach the cameras come after those of the update. The -- and the
    // hosts stand last, since anything behind -- is taken as a host.
    const std::vector<std::string> connection = {"--hosts-file",
                                                 "/etc/cameras.txt",
                                                 "--discover",
                                                 "--jobs",
                                                 "8",
                                                 "--user",
                                                 "operator",
                                                 "--auth",
                                                 "digest",
                                                 "--tls-ca",
                                                 "/etc/ca.pem",
                                                 "--tls-fingerprint",
                                                 "AB:CD",
                                                 "--tls-new",
                                                 "refuse",
                                                 "--",
                                                 "cam-1",
                                                 "cam-2:8081"};
    // head is taken by value, so joining it with a tail leaves the original list intact for other
    // rows.
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // The update's arguments; check mode passes the same with --dry-run.
    const std::vector<std::string> update = {"update",
                                             "--format",
                                             "json",
                                             "--package",
                                             package_,
                                             "--verify",
                                             "--expect-version",
                                             "2.1",
                                             "--verify-timeout",
                                             "60.0",
                                             "--verify-interval",
                                             "0.5",
                                             "--skip-current",
                                             "--product",
                                             "SC-100",
                                             "--product",
                                             "SC-200",
                                             "--canary",
                                             "2",
                                             "--max-failures",
                                             "10%",
                                             "--retries",
                                             "3",
                                             "--retry-delay",
                                             "1.5",
                                             "--journal",
                                             "/var/lib/rollout.journal",
                                             "--limit-rate",
                                             "50Mbit/s"};
    // --dry-run ends the update's own options and so stands before the connection options that
    // with() appends. A check mode that dropped or reordered another option would no longer match
    // the real run's list.
    std::vector<std::string> dryRun = update;
    dryRun.push_back("--dry-run");
    // A plan per model with waves, a bake, hours and a pause; waves listed or written as one.
    const json plan = {{"catalog", "/var/cache/tarnwick/catalog.yml"},
                       {"until_current", true},
                       {"waves", {1, "10%", "100%"}},
                       {"canary_per_product", true},
                       {"bake", "10m"},
                       {"window", "22:00-05:00"},
                       {"window_tz", "Europe/Berlin"},
                       {"pause_after_canary", true},
                       {"hosts", {"cam-1"}},
                       {"maker_user", "maker"},
                       {"maker_password", kMakerPassword}};
    // The three waves, a number and two strings, must arrive as the single argument 1,10%,100%.
    // That differs from product, interface and target, whose option is repeated for each entry.
    // The maker account is set in the plan but missing here, because it travels in the
    // environment.
    const std::vector<std::string> planned = {"update",
                                              "--format",
                                              "json",
                                              "--catalog",
                                              "/var/cache/tarnwick/catalog.yml",
                                              "--until-current",
                                              "--waves",
                                              "1,10%,100%",
                                              "--canary-per-product",
                                              "--bake",
                                              "10m",
                                              "--window",
                                              "22:00-05:00",
                                              "--window-tz",
                                              "Europe/Berlin",
                                              "--pause-after-canary"};
    std::vector<std::string> plannedDry = planned;
    plannedDry.push_back("--dry-run");
    const std::vector<std::string> oneTarget = {"--", "cam-1"};
    // Expected is the complete argument list, so an extra default option fails a row just as a
    // missing one does. The last row shows that a reset in check mode runs info instead of reset:
    // no reset command is issued, and --yes is absent. It also shows that -- is kept when
    // discovery is the only source of cameras.
    const struct {
        std::string Module;
        json Args;
        bool CheckMode;
        std::vector<std::string> Expected;
        bool Maker;  // the maker account in the environment too
    } rows[] = {
        {"camera_firmware", rollout, false, with(update, connection), true},
        // Check mode asks the command line with the same options, cameras and accounts.
        {"camera_firmware", rollout, true, with(dryRun, connection), true},
        {"camera_firmware", plan, false, with(planned, oneTarget), true},
        {"camera_firmware", plan, true, with(plannedDry, oneTarget), true},
        {"camera_firmware",
         {{"src", package_},
          {"any_product", true},
          {"waves", "2,50%"},
          {"hosts", {"cam-1"}},
          {"maker_user", "maker"},
          {"maker_password", kMakerPassword}},
         false,
         {"update", "--format", "json", "--package", package_, "--any-product", "--waves", "2,50%",
          "--", "cam-1"},
         true},
        {"camera_reset",
         {{"confirm", true}, {"hosts", {"cam-1"}}},
         false,
         {"reset", "--format", "json", "--yes", "--", "cam-1"},
         false},
        {"camera_info",
         {{"discover", true}, {"interface", {"eth1", "eth2"}}, {"timeout", 2.5}},
         false,
         {"discover", "--info", "--format", "json", "--interface", "eth1", "--interface", "eth2",
          "--timeout", "2.5"},
         false},
        {"camera_info",
         {{"discover", true}, {"target", {"10.2.0.255", "127.0.0.1:62721"}}},
         false,
         {"discover", "--info", "--format", "json", "--target", "10.2.0.255", "--target",
          "127.0.0.1:62721"},
         false},
        // Discovery aimed for the other cameras too; the maker account, which module_defaults
        // may give every module, reaches the uploads alone.
        {"camera_info",
         {{"hosts", {"cam-1"}},
          {"discover", true},
          {"target", {"127.0.0.1:62721"}},
          {"maker_user", "maker"},
          {"maker_password", kMakerPassword}},
         false,
         {"info", "--format", "json", "--discover", "--discover-target", "127.0.0.1:62721", "--",
          "cam-1"},
         false},
        {"camera_reset",
         {{"confirm", true},
          {"discover", true},
          {"target", {"10.2.0.255"}},
          {"maker_user", "maker"},
          {"maker_password", kMakerPassword}},
         true,
         {"info", "--format", "json", "--discover", "--discover-target", "10.2.0.255", "--"},
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Module + (row.CheckMode ? " in check mode" : ""));
        // A copy, because the fields added below are the same for every row and are left out of
        // the table. The result need not be compared with any camera, as none is running in this
        // test.
        json args = row.Args;
        args["cli"] = fake;
        args["password"] = kAdminPassword;
        args["_ansible_check_mode"] = row.CheckMode;
        json result;
        std::string output;
        ASSERT_EQ(0, RunModule(row.Module, args, result, output)) << output;
        std::vector<std::string> got;
        // The script wrote one argument per line into a file beside itself, overwriting the
        // previous row's. Reading it line by line gives back the exact arguments, with one that
        // contains a space or a comma kept whole.
        std::istringstream lines(ansiblekit::ReadFile(fake + ".args"));
        for (std::string line; std::getline(lines, line);) got.push_back(line);
        // Spelling counts as well as order: verify_timeout is given as 60 and must arrive as 60.0,
        // while jobs 8 stays 8.
        EXPECT_EQ(row.Expected, got);
        // The newline put in front lets the very first variable be found by the same search as the
        // others. Searching with a newline on both sides matches a whole line, so neither a longer
        // variable name nor a longer value can pass for the right one.
        const std::string env = "\n" + ansiblekit::ReadFile(fake + ".env");
        EXPECT_NE(std::string::npos,
                  env.find(std::string("\nTARNWICK_DEFAULT_PASSWORD=") + kAdminPassword + "\n"));
        // Compares in both directions: a row with Maker false fails if the password does reach the
        // program. Two such rows pass a maker account on purpose, one to camera_info and one to
        // camera_reset.
        EXPECT_EQ(row.Maker, env.find(std::string("\nTARNWICK_MAKER_PASSWORD=") + kMakerPassword +
                                      "\n") != std::string::npos);
        EXPECT_EQ(row.Maker, env.find("\nTARNWICK_MAKER_USER=maker\n") != std::string::npos);
        // The script prints an empty JSON list, and the module has to return it as an empty list.
        // A missing key would read as null here and fail.
        EXPECT_EQ(json::array(), result["cameras"]) << output;
    }
}

// A run that stopped after its first wave, as asked, is no failed task: it changed what its
// cameras say and tells how to go on. A camera that did fail still fails it.
TEST_F(AnsibleModules, APausedRunIsNoFailureButSaysHowToGoOn) {
    // Second is a piece of JSON text set into the second camera's record; the first camera
    // succeeds in each row. The third row keeps Paused true although its camera's reason is
    // install_failed, so the pause cannot be read from the cameras' reasons alone; what it shares
    // with the other paused rows is exit status 5.
    const struct {
        std::string Name;
        int Status;
        std::string Second;  // the second camera's outcome and reason
        bool Failed;
        bool Paused;
        std::string Msg;
    } rows[] = {
        {"paused", 5, R"("outcome": "skipped", "reason": "paused")", false, true,
         "1 updated, 1 skipped; paused after the first wave: go on with tarnwick-cli update "
         "--resume /var/lib/rollout.journal"},
        {"paused with the rest interrupted", 5, R"("outcome": "interrupted", "reason": "paused")",
         false, true, "paused after the first wave"},
        {"a failure in a paused run", 5, R"("outcome": "failure", "reason": "install_failed")",
         true, true, "Cameras failed (1 updated, 1 failed): cam-2:80: install_failed"},
        {"not paused", 0, R"("outcome": "success", "reason": "ok")", false, false, "2 updated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The quotes around EOF keep the shell from expanding anything in the JSON. The records
        // are printed before the script exits with the row's status, so the module receives a full
        // report together with a status other than 0. Each row overwrites the same file.
        const std::string fake = dir_.Write(
            "fake-cli",
            "#!/bin/sh\ncat <<'EOF'\n"
            R"([{"host": "cam-1", "port": 80, "outcome": "success", "reason": "ok", "wave": "1"},)"
            "\n"
            R"( {"host": "cam-2", "port": 80, "wave": "2", )" +
                row.Second + "}]\nEOF\nexit " + std::to_string(row.Status) + "\n");
        fs::permissions(fake, fs::perms::owner_exec, fs::perm_options::add);
        // The journal path has to match the one in the first row's message, because the advice on
        // how to go on repeats it. No password is given, since the fake program contacts no
        // camera.
        const json args = {{"src", package_},
                           {"hosts", {"cam-1", "cam-2"}},
                           {"pause_after_canary", true},
                           {"journal", "/var/lib/rollout.journal"},
                           {"cli", fake}};
        json result;
        std::string output;
        // Status 5 from tarnwick-cli must not become the module's own status: a paused run exits
        // with 0, and just the row with a failed camera exits with 1.
        EXPECT_EQ(row.Failed ? 1 : 0, RunModule("camera_firmware", args, result, output)) << output;
        ASSERT_TRUE(result.is_object()) << output;
        EXPECT_EQ(row.Failed, result.value("failed", false)) << output;
        // True in every row, because cam-1 was updated each time. The row that fails has to say so
        // too.
        EXPECT_TRUE(result.value("changed", false)) << output;
        EXPECT_EQ(row.Paused, result.value("paused", false)) << output;
        EXPECT_NE(std::string::npos, result.value("msg", "").find(row.Msg)) << output;
        // The wave comes from the program's record and has to reach the playbook unchanged, as the
        // string "1".
        EXPECT_EQ("1", result["cameras"][0].value("wave", "")) << output;
    }
}

// A catalog plans per model on a fleet of two products: check mode names each camera's packages
// and sends nothing; the real run then takes each camera along exactly those to its latest.
TEST_F(AnsibleModules, CatalogTakesEachCameraAlongItsModelsPath) {
    // Two cameras share a path of two packages and the third has a path of one, so a plan that
    // treated the whole fleet alike would be noticed.
    ASSERT_NO_FATAL_FAILURE(StartCameras(TwoProducts));
    const std::string catalog = WriteCatalog("catalog");
    const auto& paths = paths_;
    // Check mode and the real run share these arguments, so a difference between their results
    // comes from the mode alone. With until_current the SC-100 cameras go through 1.5.0 to 2.0.0
    // in a single task.
    const json args = {{"catalog", catalog},
                       {"until_current", true},
                       {"verify_interval", 0.2},
                       {"verify_timeout", 60},
                       {"hosts", {Address(0), Address(1), Address(2)}},
                       {"cli", TW_CLI_PROGRAM},
                       {"password", kAdminPassword},
                       {"maker_user", "maker"},
                       {"maker_password", kMakerPassword}};
    // A camera without a package adds an empty string instead of being passed over. The list
    // therefore keeps one entry per camera, and a gap shows at the right position when it is
    // compared with paths_.
    const auto packages = [](const json& result) {
        std::vector<std::string> got;
        for (const auto& camera : result.value("cameras", json::array()))
            got.push_back(camera.value("package", ""));
        return got;
    };

    json check = args;
    check["_ansible_check_mode"] = true;
    json result;
    std::string output;
    ASSERT_EQ(0, RunModule("camera_firmware", check, result, output)) << output;
    EXPECT_TRUE(result.value("changed", false)) << output;
    EXPECT_EQ(paths, packages(result)) << output;
    // Pairs that begin with a string make a JSON object, so this maps each address to its
    // packages: camera 0 to "sc100-1.5.0.pck, sc100-2.0.0.pck" and camera 2 to "sc200-2.1.0.pck".
    const json wouldSend = {{Address(0), paths[0]}, {Address(1), paths[1]}, {Address(2), paths[2]}};
    EXPECT_EQ(wouldSend, result["would_send"]) << output;
    // Has to be checked before the real run, which raises the same counters. Uploads is used here
    // rather than UploadsComplete, which the table test adds up.
    for (const auto& camera : cameras_) EXPECT_EQ(0, camera->GetStats().Uploads);

    ASSERT_EQ(0, RunModule("camera_firmware", args, result, output)) << output;
    EXPECT_TRUE(result.value("changed", false)) << output;
    // The default is true, unlike in the other lookups, so a result without the field fails as
    // well: the module has to state that the run was not paused.
    EXPECT_FALSE(result.value("paused", true)) << output;
    EXPECT_EQ(paths, packages(result)) << output;
    const auto& installed = installed_;
    // Compares what the cameras installed with what the module reports. For camera 0 the camera
    // must have gone through 1.5.0 and 2.0.0, in that order, and the returned build must be the
    // last of them, 2.0.0.
    for (size_t i = 0; i < cameras_.size(); ++i) {
        EXPECT_EQ(installed[i], cameras_[i]->GetStats().Installed) << i;
        EXPECT_EQ(installed[i].back(), result["cameras"][i].value("build", "")) << output;
    }
}

// The example playbook for a rollout per model, run on this machine as its own site, the cameras
// and accounts given through module_defaults: check mode copies the catalog and its packages,
// prints each camera's package, shows it in the diff and sends the cameras nothing; the real run
// then brings each camera to its model's latest, its diff showing the versions reached.
TEST_F(AnsibleModules, CatalogExamplePlaybookPlansThenUpdatesEachModel) {
    // SkipReason looks for ansible-doc and ansible-galaxy but not for ansible-playbook, so this
    // test checks for that program itself.
    if (testsupport::FindProgram("ansible-playbook").empty())
        GTEST_SKIP() << "ansible-playbook is not installed (package ansible-core)";
    ASSERT_NO_FATAL_FAILURE(StartCameras(TwoProducts));
    // The catalog lies in control, the playbook's own side, while tarnwick_package_dir below names
    // site. The two folders are on one machine but differ, so a file found under site must have
    // been copied there.
    const std::string catalog = WriteCatalog("control");
    // Hours that hold now whenever the test runs (an hour back to two ahead, in UTC).
    const std::time_t now = std::time(nullptr);
    std::tm from{}, to{};
    // At 23:30 UTC this gives 22:30-01:30, a window that runs over midnight. The hour before now
    // allows for the cut to whole minutes, and the two hours ahead leave room for both playbook
    // runs. gmtime_r matches the time zone UTC given to the playbook, whatever zone the machine
    // uses.
    const std::time_t back = now - 3600, ahead = now + 7200;
    gmtime_r(&back, &from);
    gmtime_r(&ahead, &to);
    char window[16];
    std::snprintf(window, sizeof window, "%02d:%02d-%02d:%02d", from.tm_hour, from.tm_min,
                  to.tm_hour, to.tm_min);
    // The variables that fit the example playbook to this test. Waves of 1 and 100% update one
    // camera first and then the rest, so the run goes through a wave change, while a bake of one
    // second keeps that short. The local connection needs no ssh server.
    json site = {{"ansible_connection", "local"},
                 {"ansible_python_interpreter", ansiblekit::kPython},
                 {"tarnwick_cli", TW_CLI_PROGRAM},
                 {"tarnwick_cameras", {Address(0), Address(1), Address(2)}},
                 {"tarnwick_package_dir", dir_.File("site")},
                 {"tarnwick_journal", dir_.File("site/catalog.journal")},
                 {"tarnwick_waves", {"1", "100%"}},
                 {"tarnwick_bake", "1s"},
                 {"tarnwick_window", window},
                 {"tarnwick_window_tz", "UTC"},
                 {"tarnwick_verify_interval", 0.2}};
    // JSON is also valid YAML, so the dump can serve as the inventory. The name must stay
    // inventory.yml, because the ansible.cfg written by InstallCollection points to that file.
    dir_.Write(
        "inventory.yml",
        json{{"all", {{"children", {{"sites", {{"hosts", {{"site-local", site}}}}}}}}}}.dump(1));
    // The accounts go into a file that is passed with @, so the passwords do not stand on
    // ansible-playbook's command line.
    const std::string secrets =
        dir_.Write("secrets.yml", json{{"tarnwick_admin_password", kAdminPassword},
                                       {"tarnwick_maker_user", "maker"},
                                       {"tarnwick_maker_password", kMakerPassword}}
                                      .dump());
    // Runs the example from the source tree against the installed collection. Extra variables
    // given with -e take precedence over the playbook's own, so the test's catalog is used. The
    // wait is four times RunToEnd's default, because one play copies the files and then updates
    // and verifies three cameras.
    const auto play = [&](bool check, std::string& output) {
        std::vector<std::string> args = {"ansible-playbook",
                                         ansiblekit::kCollection + "/examples/catalog.yml",
                                         "-e",
                                         "@" + secrets,
                                         "-e",
                                         "tarnwick_catalog=" + catalog,
                                         "--diff"};
        if (check) args.push_back("--check");
        return RunToEnd(args, ansiblekit::Environment(dir_), &output, 240000);
    };

    std::string output;
    ASSERT_EQ(0, play(true, output)) << output;
    // Product and version as the diff prints them for the cameras' starting state, which
    // TwoProducts sets.
    const std::vector<std::string> before = {"SC-100-1.0.6", "SC-100-1.0.6", "SC-200-2.0.0"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(std::string::npos, output.find("\"" + Address(i) + "\": \"" + paths_[i] + "\""))
            << output;
        // The newline in front ties the match to the start of a line, where a diff puts its minus
        // or plus sign. For camera 0 the minus line ends in SC-100-1.0.6, and the plus line below
        // ends in its two packages, since check mode can show only what would be sent.
        EXPECT_NE(std::string::npos, output.find("\n-" + Address(i) + ": " + before[i] + "\n"))
            << output;
        EXPECT_NE(std::string::npos, output.find("\n+" + Address(i) + ": " + paths_[i] + "\n"))
            << output;
        EXPECT_EQ(0, cameras_[i]->GetStats().Uploads);
    }
    // Checked before the real run, which would also leave this file. Copy tasks normally write
    // nothing in check mode, so the file shows that the playbook copies the packages even then.
    EXPECT_TRUE(fs::exists(dir_.File("site/catalog/sc100-2.0.0.pck")));

    // RunToEnd replaces the text in output, so the plus lines looked for below come from this run
    // and not from the check before it.
    ASSERT_EQ(0, play(false, output)) << output;
    const std::vector<std::string> after = {"SC-100-2.0.0", "SC-100-2.0.0", "SC-200-2.1.0"};
    for (int i = 0; i < 3; ++i) {
        // Since the check run sent nothing, the list must hold exactly the steps of this one run.
        // A package sent twice, or 2.0.0 without 1.5.0 before it, would not match.
        EXPECT_EQ(installed_[i], cameras_[i]->GetStats().Installed) << i;
        EXPECT_NE(std::string::npos, output.find("\n+" + Address(i) + ": " + after[i] + "\n"))
            << output;
    }
    // With --diff the tasks print more of what they handle, so the passwords are looked for in the
    // playbook's output too, not just in what a module returns.
    for (const char* secret : {kAdminPassword, kMakerPassword})
        EXPECT_EQ(std::string::npos, output.find(secret)) << output;
}

}  // namespace
