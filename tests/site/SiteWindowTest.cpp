// tarnwick-site's window offscreen: the model's batching, the filter and the selection
// in-process; its commands against simulated cameras on loopback, and its report compared with
// tarnwick-cli's for the same fleet.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QTableView>
#include <QToolBar>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/CsvParse.h"
#include "platform/Settings.h"
#include "site/CameraModel.h"
#include "site/SiteWindow.h"
#include "support/Child.h"
#include "support/FleetCamera.h"
#include "support/FleetCli.h"
#include "support/SimPackage.h"
#include "support/TempDir.h"
#include "support/TestCert.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"
#include "workers/Record.h"

namespace {

using Steady = std::chrono::steady_clock;
using testsupport::Child;

// The camera the tests here start from. They copy it and change just the fields under test, so the
// values set here are what makes an upload end well: a finish script of "0" gives a successful
// update, where the mixed update below uses "1", "3" to get a failing one.
simcam::Config CameraConfig() {
    simcam::Config config = FleetCameraConfig();
    config.FinishScript = {"0"};
    config.UploadCloseAfterAnswer = true;
    return config;
}

// Fixture around one real window, offscreen. The window gets a settings file and a state folder in
// a temporary directory, accounts set in the process, and callbacks in place of its questions, so
// a test can run commands without a person and then read the outcome from the model, the status
// text and the cameras' own counters. Camera i in cameras_ is row i of the model once
// AddAllToWindow has filled an empty window.
class SiteWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        // A proxy named in the environment could take requests meant for loopback. The discovery
        // variable is cleared for another reason: tests of Find set it and TearDown does not put
        // it back, so without this the next test would inherit the aim of a fleet that is gone.
        for (const char* name : {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"})
            unsetenv(name);
        // The known cameras of https runs: in the test's folder, never the user's.
        if (const char* state = std::getenv("XDG_STATE_HOME")) savedState_ = state;
        // Set before the window is built, so that nothing the window reads or writes can go to the
        // real state folder. setenv copies its argument, so the temporary string behind c_str()
        // may end with this statement.
        setenv("XDG_STATE_HOME", State().c_str(), 1);
        // These settings belong to the process, not to the window. A test that replaces them with
        // empty ones therefore affects whatever runs later, and setting them here for each test
        // undoes that.
        platform::SetCurrentSettings({kAdminPassword, kMakerUser, kMakerPassword});
        // The window takes ownership of its settings object. An INI file at a known path also lets
        // a test read back, as plain text, what the window stored.
        window_ = std::make_unique<site::SiteWindow>(std::make_unique<QSettings>(
            QString::fromStdString(dir_.File("site.conf")), QSettings::IniFormat));
        site::SiteWindow::Asking asking;
        // The callback records the question and reads answer_ at the moment it is asked. A test
        // can therefore refuse first and agree later, without installing a new callback.
        asking.Confirm = [this](const QString& question) {
            questions_.push_back(question.toStdString());
            return answer_;
        };
        // An empty optional stands for a cancelled prompt, which is also the state password_
        // starts in. A test that expects a prompt to be answered must set it first.
        asking.Password = [this](const QString& label) {
            prompts_.push_back(label.toStdString());
            return password_;
        };
        window_->SetAsking(asking);
    }
    // The window (and its threads) goes before the cameras it talks to.
    void TearDown() override {
        // The callbacks use questions_, answer_, prompts_ and password_, which are declared after
        // window_ and so would be destroyed before it. Resetting the window here lets it go while
        // they still exist.
        window_.reset();
        cameras_.clear();
        // The optional tells a variable that was unset from one set to an empty string. The first
        // must be removed again, the second put back as it was.
        if (savedState_) {
            setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
        } else {
            unsetenv("XDG_STATE_HOME");
        }
    }
    // The command line runs are given this same folder, so window and command line share one list
    // of known cameras.
    std::string State() const { return dir_.File("state"); }
    // Tests use this file as evidence: trust at first contact must leave an entry in it, while
    // trust by CA file or pin must not create it.
    std::string KnownFile() const { return State() + "/tarnwick/known_cameras"; }

    // The reference stays valid while more cameras are added, because the vector holds pointers
    // and growing it moves just those. It ends with cameras_.clear(). A failed start is reported
    // by EXPECT, since ASSERT cannot be used in a function that returns a value.
    simcam::SimCamera& AddCamera(const simcam::Config& config) {
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }
    // Every camera started, one address a line, in order: the window's rows and the command
    // line's hosts alike.
    std::vector<std::string> Addresses() const {
        std::vector<std::string> list;
        for (const auto& c : cameras_) list.push_back("127.0.0.1:" + std::to_string(c->HttpPort()));
        return list;
    }
    // AddText returns the entries it refused, so an empty list means that the whole text was
    // taken. The addresses go in as one text of several lines, in the order of cameras_, and the
    // tests rely on that order when they read rows by camera index.
    void AddAllToWindow() {
        std::string text;
        for (const std::string& a : Addresses()) text += a + "\n";
        EXPECT_TRUE(window_->AddText(QString::fromStdString(text)).isEmpty());
    }

    // Keeps the event loop turning while it waits, because results reach the window through events
    // in this thread; a plain sleep would hold them up. The result is false if the window is still
    // busy after ms milliseconds, so callers assert on it before they read cells.
    bool WaitIdle(int ms) {
        return testsupport::ProcessEventsUntil([&] { return !window_->Busy(); }, ms);
    }
    // Reads the model itself, not the sorted and filtered proxy. A row number here therefore means
    // the same camera whatever the table currently shows.
    std::string Cell(int row, int column) {
        site::CameraModel& m = window_->Model();
        return m.data(m.index(row, column)).toString().toStdString();
    }
    std::string Package(size_t size) {
        std::string bytes(size, '\0');
        // A fixed pattern that repeats after 251 bytes: bytes 0, 1 and 2 are 0, 131 and 262 % 251
        // = 11. The same size gives the same name and content, so calling Package(10) twice in a
        // test simply writes the same file again.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
        return dir_.Write("package-" + std::to_string(size) + ".pck", bytes);
    }
    // Valid choices with the check after the restart turned off. The short times matter where a
    // test turns it on: a camera that stays away is given up after 2 seconds, with 200 ms between
    // tries, so the test need not sit through a realistic wait.
    site::UpdateChoices Choices(const std::string& package) {
        site::UpdateChoices c;
        c.Package = QString::fromStdString(package);
        c.Verify = false;
        c.VerifyTimeoutSeconds = 2;
        c.VerifyIntervalMs = 200;
        return c;
    }

    // Declared first, so it is created before the members that use its path and removed after
    // them.
    testsupport::TempDir dir_{"tarnwick-site-test"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
    std::unique_ptr<site::SiteWindow> window_;
    std::vector<std::string> questions_;
    bool answer_ = true;
    std::vector<std::string> prompts_;
    std::optional<std::string> password_;
    std::optional<std::string> savedState_;
};

using testsupport::Slurp;

// Records of the report with the run's seconds blanked: the one field that differs between runs.
std::vector<std::vector<std::string>> WithoutSeconds(const std::string& csv) {
    // Blanks the values and leaves the header, so two reports must still agree on their columns,
    // their row order and every other field.
    std::vector<std::vector<std::string>> rows = clitest::ParseCsv(csv);
    EXPECT_FALSE(rows.empty());
    // rows[0] is read next, which an empty report does not have. The EXPECT above has already
    // failed the test, and returning here keeps that a readable failure instead of a crash.
    if (rows.empty()) return rows;
    const auto& head = rows[0];
    // If the header has no such column, the index equals the header's length. The size check in
    // the loop then leaves rows of that length or shorter untouched.
    const auto at = std::find(head.begin(), head.end(), "seconds") - head.begin();
    for (size_t i = 1; i < rows.size(); ++i) {
        if (static_cast<size_t>(at) < rows[i].size()) rows[i][static_cast<size_t>(at)] = "";
    }
    return rows;
}

// Searches twice and expects three rows both times, so a camera found again must be matched to its
// row instead of added. Read info then has to fill those same rows.
TEST_F(SiteWindowTest, FindListsTheFleetOnceAndReadInfoFillsEachRow) {
    std::vector<simcam::Config> configs(3, CameraConfig());
    for (simcam::Config& c : configs) {
        c.DiscoveryEnabled = true;
        // With port 0 the fleet picks its discovery port itself, and the test asks for it after
        // the start. No fixed port is needed, so parallel runs do not collide.
        c.DiscoveryPort = 0;
    }
    // The middle camera differs from its neighbours. If answers landed in the wrong rows, the
    // product and version checks below would show it; three equal cameras would hide it.
    configs[1].Groups = {
        {"General", {{"Brand", "SimCam"}, {"ProdNbr", "SC-200"}, {"ProdBuild", "2.0.0"}}}};
    simcam::Fleet fleet(configs);
    ASSERT_TRUE(fleet.Start());
    // The search aims at camera 0's discovery port alone, yet three cameras are expected, so one
    // query there has to bring answers for the whole fleet.
    const std::string aim = "127.0.0.1:" + std::to_string(fleet.Camera(0).DiscoveryPort());
    setenv("TARNWICK_DISCOVERY_TARGET", aim.c_str(), 1);

    for (int search = 0; search < 2; ++search) {
        window_->Find();
        ASSERT_TRUE(WaitIdle(15000));
        ASSERT_EQ(3, window_->Model().rowCount());
        EXPECT_EQ("Found 3 cameras", window_->StatusText().toStdString());
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("127.0.0.1:" + std::to_string(fleet.Camera(i).HttpPort()),
                  Cell(static_cast<int>(i), site::kAddress));
    }

    window_->ReadInfo();
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ("3 succeeded", window_->StatusText().toStdString());
    const char* const products[] = {"SC-100", "SC-200", "SC-100"};
    const char* const versions[] = {"1.0.6", "2.0.0", "1.0.6"};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ("SimCam", Cell(row, site::kModel));
        EXPECT_EQ(products[row], Cell(row, site::kProduct));
        EXPECT_EQ(versions[row], Cell(row, site::kVersion));
        EXPECT_EQ("success", Cell(row, site::kOutcome));
        EXPECT_EQ("done", Cell(row, site::kStage));
    }
}

// A model with a right-to-left override would turn its row around: it shows escaped. A value
// longer than 1 KiB fails its camera, naming the value.
TEST_F(SiteWindowTest, ReadInfoShowsHiddenCharactersEscapedAndNamesTooLongValues) {
    std::vector<simcam::Config> configs(2, CameraConfig());
    configs[0].Groups = {
        {"General",
         {{"Brand", "SimCam\u202e001-XS"}, {"ProdNbr", "SC-100"}, {"ProdBuild", "1.0.6"}}}};
    // 1100 characters are 76 over the limit of 1024. The second camera is otherwise fine, so its
    // failure can come from the length alone, and the first row shows that it does not spoil its
    // neighbour.
    configs[1].Groups = {
        {"General",
         {{"Brand", "SimCam"}, {"ProdNbr", std::string(1100, 'N')}, {"ProdBuild", "1.0.6"}}}};
    for (const simcam::Config& c : configs) AddCamera(c);
    AddAllToWindow();
    window_->ReadInfo();
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ("SimCam\\u202E001-XS", Cell(0, site::kModel));
    EXPECT_EQ("success", Cell(0, site::kOutcome));
    EXPECT_EQ("Model: SimCam\\u202E001-XS       Ver.:SC-100-1.0.6", Cell(0, site::kMessage));
    EXPECT_EQ("failure", Cell(1, site::kOutcome));
    EXPECT_EQ("Read Camera info Fail: the ProdNbr value is longer than 1024 bytes",
              Cell(1, site::kMessage));
}

// One camera accepts and comes back new, one refuses the maker account, one fails at the
// finish, one never comes back: each row as the command line reports it, and the exported CSV
// equal to the command line's for the same fleet.
TEST_F(SiteWindowTest, MixedUpdateShowsEachOutcomeAndExportsTheCommandLinesReport) {
    // Row i is configs[i] throughout this test. The configurations are kept after the cameras
    // start, because the second half builds the same fleet from them again.
    std::vector<simcam::Config> configs(4, CameraConfig());
    configs[0].Restart = simcam::RestartMode::NewVersion;
    // 50 ms is well inside the 2 seconds the check waits, so this camera is seen coming back,
    // while the one set to NeverBack uses up the whole wait.
    configs[0].RestartMs = 50;
    configs[0].NewVersion = "1.0.7";
    configs[1].Upload = simcam::UploadMode::Unauthorized;
    configs[2].FinishScript = {"1", "3"};
    configs[3].Restart = simcam::RestartMode::NeverBack;
    for (const simcam::Config& c : configs) AddCamera(c);
    AddAllToWindow();
    const std::string package = Package(4096);
    site::UpdateChoices choices = Choices(package);
    // Needed for the first and last rows: the new version 1.0.7 and the camera that stays away can
    // be noticed only by looking again after the restart.
    choices.Verify = true;
    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(30000));

    // The expected version is the one last read from the camera. Only the first row moves to
    // 1.0.7; the other three keep the 1.0.6 they had before the run, even where the upload itself
    // went through.
    const struct {
        const char* Outcome;
        std::string Message;
        const char* Version;
    } rows[] = {
        {"success", "Updated to SC-100-1.0.7", "1.0.7"},
        {"failure",
         "Http Response Error!: wrong user or password (HTTP 401) for the maker account maker",
         "1.0.6"},
        {"failure", "Server result update fail!", "1.0.6"},
        {"failure", fleet::kNotBack, "1.0.6"},
    };
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(rows[row].Outcome, Cell(row, site::kOutcome));
        EXPECT_EQ(rows[row].Version, Cell(row, site::kVersion));
        EXPECT_EQ(rows[row].Message, Cell(row, site::kMessage));
    }
    EXPECT_EQ("1 updated, 3 failed", window_->StatusText().toStdString());

    QString error;
    const std::string exported = dir_.File("site.csv");
    ASSERT_TRUE(window_->ExportReport(QString::fromStdString(exported), error))
        << error.toStdString();
    const std::string windowCsv = Slurp(exported);

    // The same fleet again, on the same ports, for the command line.
    std::vector<uint16_t> ports;
    // The ports have to be noted while the cameras still run. Clearing the list then frees them,
    // and new cameras start on the same ones, so the address column of both reports can match. New
    // cameras are needed because the first one has already been updated by the window's run.
    for (const auto& c : cameras_) ports.push_back(c->HttpPort());
    cameras_.clear();
    for (size_t i = 0; i < configs.size(); ++i) {
        configs[i].HttpPort = ports[i];
        AddCamera(configs[i]);
    }
    // The same choices spelled as options: --verify with a timeout of 2 seconds and an interval of
    // 0.2 seconds, which are the window's 200 ms. If Choices() changes, these have to change with
    // it or the reports drift apart.
    std::vector<std::string> args = {
        "update", "--package",         package, "--verify", "--verify-timeout",
        "2",      "--verify-interval", "0.2",   "--format", "csv"};
    for (const std::string& a : Addresses()) args.push_back(a);
    const testsupport::CliRun cli = testsupport::RunCliWithFleetAccounts(
        TW_CLI_PROGRAM, args, dir_.Path().string(), State(), 30000);
    // Three of the four cameras fail, so the command line must not end with status 0. Its error
    // output is attached, since a run that never started would also differ.
    EXPECT_EQ(1, cli.Status) << cli.Err;
    EXPECT_EQ(WithoutSeconds(cli.Out), WithoutSeconds(windowCsv)) << cli.Out << windowCsv;
}

// Stop during the uploads: nothing left running within a second, every row interrupted, and no
// camera got a whole package.
TEST_F(SiteWindowTest, StopDuringUploadsInterruptsEveryCameraBeforeItHasThePackage) {
    simcam::Config slow = CameraConfig();
    // At 64 KiB a second the 1 MiB package takes about 16 seconds. Stop therefore arrives long
    // before an upload could end by itself, and the zero complete uploads below mean something.
    slow.UploadRate = 64 * 1024;
    for (int i = 0; i < 3; ++i) AddCamera(slow);
    AddAllToWindow();
    window_->Update(Choices(Package(1024 * 1024)));
    for (const auto& c : cameras_) {
        // Waits until each camera has received part of the body. Stopping earlier could catch a
        // camera still connecting, which would not test an interrupted upload.
        ASSERT_TRUE(c->WaitFor([](const simcam::Stats& s) { return s.BodyBytes > 0; }, 10000));
    }
    // Lets the window take in some progress first, so that the stop hits rows already shown as
    // running.
    testsupport::ProcessEventsFor(200);
    const auto start = Steady::now();
    // Goes through the action, as the button or the Esc key would, so its wiring is tested along
    // with the stop itself.
    window_->Action("stop")->trigger();
    ASSERT_TRUE(WaitIdle(1000));
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(1));
    for (int row = 0; row < 3; ++row) EXPECT_EQ("interrupted", Cell(row, site::kOutcome)) << row;
    EXPECT_EQ("3 interrupted", window_->StatusText().toStdString());
    for (const auto& c : cameras_) EXPECT_EQ(0, c->GetStats().UploadsComplete);
}

// The first close is refused and must leave the run going; the second is agreed to and must end
// it. The number of questions shows which closes asked: one after the first, two after the second,
// and still two after closing while idle.
TEST_F(SiteWindowTest, ClosingDuringWorkAsksThenStopsWithinASecond) {
    simcam::Config slow = CameraConfig();
    slow.UploadRate = 64 * 1024;
    simcam::SimCamera& camera = AddCamera(slow);
    AddAllToWindow();
    window_->show();
    window_->Update(Choices(Package(1024 * 1024)));
    ASSERT_TRUE(camera.WaitFor([](const simcam::Stats& s) { return s.BodyBytes > 0; }, 10000));

    answer_ = false;
    EXPECT_FALSE(window_->close());
    EXPECT_TRUE(window_->Busy());
    ASSERT_EQ(1u, questions_.size());
    answer_ = true;
    const auto start = Steady::now();
    // No events are processed between this call and the Busy check, so close() has to stop the
    // work before it returns, and do so within the second measured here.
    EXPECT_TRUE(window_->close());
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(window_->Busy());
    EXPECT_EQ(2u, questions_.size());
    EXPECT_EQ(0, camera.GetStats().UploadsComplete);
    // Idle, it closes without a question.
    window_->show();
    EXPECT_TRUE(window_->close());
    EXPECT_EQ(2u, questions_.size());
}

// The same command is given twice, first refused and then confirmed. Each camera must count
// exactly one reset, which shows that the refused attempt sent nothing, not even later.
TEST_F(SiteWindowTest, FactoryResetNamesTheCountAndRunsOnlyWhenConfirmed) {
    simcam::SimCamera& a = AddCamera(CameraConfig());
    simcam::SimCamera& b = AddCamera(CameraConfig());
    AddAllToWindow();
    answer_ = false;
    window_->FactoryReset();
    // Stops the test if nothing was asked, since the next line reads the first question.
    ASSERT_EQ(1u, questions_.size());
    EXPECT_NE(std::string::npos, questions_[0].find("Reset 2 cameras")) << questions_[0];
    EXPECT_FALSE(window_->Busy());
    answer_ = true;
    window_->FactoryReset();
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ(1, a.GetStats().ResetRequests);
    EXPECT_EQ(1, b.GetStats().ResetRequests);
    EXPECT_EQ("2 succeeded", window_->StatusText().toStdString());
}

// Without a password in the settings the window asks once per run of the program; a cancelled
// prompt starts nothing.
TEST_F(SiteWindowTest, AsksForAMissingPasswordOnceAndSendsWhatWasTyped) {
    // Replaces the accounts SetUp stored, so the window has no password to find. The next test's
    // SetUp puts them back.
    platform::SetCurrentSettings({});
    simcam::SimCamera& camera = AddCamera(CameraConfig());
    AddAllToWindow();
    password_ = std::nullopt;
    window_->ReadInfo();
    EXPECT_FALSE(window_->Busy());
    // The camera's own count shows that a cancelled prompt led to no connection at all, which the
    // idle window alone would not prove.
    EXPECT_EQ(0, camera.GetStats().Connections);
    ASSERT_EQ(1u, prompts_.size());

    // The cancel is not remembered; a typed password is.
    password_ = kAdminPassword;
    for (int run = 0; run < 2; ++run) {
        window_->ReadInfo();
        ASSERT_TRUE(WaitIdle(15000));
        EXPECT_EQ("success", Cell(0, site::kOutcome));
    }
    // One prompt was cancelled and one answered, which makes two. The second of the two runs must
    // have used the typed password again without asking.
    EXPECT_EQ(2u, prompts_.size());
    // Nothing on screen holds it.
    for (int c = 0; c < site::kColumnCount; ++c)
        EXPECT_EQ(std::string::npos, Cell(0, c).find(kAdminPassword));
    EXPECT_EQ(std::string::npos, window_->StatusText().toStdString().find(kAdminPassword));
    // Nor what the window keeps: the site's file and the settings.
    window_->Remember();
    const std::string site = Slurp(dir_.File("unnamed.site.json"));
    EXPECT_NE(std::string::npos, site.find("\"127.0.0.1\"")) << site;
    EXPECT_EQ(std::string::npos, site.find(kAdminPassword));
    EXPECT_EQ(std::string::npos, Slurp(dir_.File("site.conf")).find(kAdminPassword));
}

// Four finished rows without a network, used by the filter and selection tests. Their expected row
// numbers depend on this table: rows 0 and 3 are at 2.0.0, rows 1 and 2 at 1.0.6, and rows 1 and 3
// failed. The addresses are deliberately not in numeric order, so sorting has something to move.
site::CameraModel& Fill(site::SiteWindow& window) {
    window.AddText("10.0.0.2\n10.0.0.10\n10.0.0.3:8080\n10.0.1.1\n");
    site::CameraModel& model = window.Model();
    const struct {
        const char* Build;
        fleet::Outcome Result;
        const char* Message;
    } records[] = {
        {"2.0.0", fleet::Outcome::Success, ""},
        {"1.0.6", fleet::Outcome::Failure, "Upload failed"},
        {"1.0.6", fleet::Outcome::Current, "Already at 1.0.6"},
        {"2.0.0", fleet::Outcome::Failure, "Camera refused"},
    };
    // The order follows a real run: Begin for the rows, then Post for each record, then Flush,
    // which brings the posted records into the table. Without the Flush the cells would not yet
    // show them.
    model.Begin({0, 1, 2, 3}, fleet::Action::Update);
    for (int row = 0; row < 4; ++row) {
        fleet::Record r;
        r.Camera = model.Camera(row);
        r.Command = fleet::Action::Update;
        r.Phase = fleet::Stage::Done;
        r.Build = records[row].Build;
        r.Product = "SC-100";
        r.Result = records[row].Result;
        r.Message = records[row].Message;
        model.Post(row, r);
    }
    model.Flush();
    return model;
}

// Each text is typed into the filter box and, as nothing is selected, ChosenRows gives the rows
// still shown. Conditions split by a semicolon must all hold: "outcome = failure" matches rows 1
// and 3, "version = 2.0.0" rows 0 and 3, together row 3. Text without an operator is searched for
// in the row, so "8080" finds an address and "already" a message. Letter case does not count, and
// empty conditions are ignored.
TEST_F(SiteWindowTest, TheFilterShowsTheRowsItNames) {
    Fill(*window_);
    const struct {
        const char* Text;
        std::vector<int> Rows;  // model rows shown, in list order
    } cases[] = {
        {"", {0, 1, 2, 3}},
        {"version != 2.0.0", {1, 2}},
        {"VERSION=2.0.0", {0, 3}},
        {"outcome = failure; version = 2.0.0", {3}},
        {"message ~ upload", {1}},
        {"message !~ fail", {0, 2, 3}},
        {"address ~ 10.0.0.", {0, 1, 2}},
        {"8080", {2}},
        {"already", {2}},
        {"colour = red", {}},  // no such column: refused, said at the box
        {"  ;  ", {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        window_->FilterBox().setText(c.Text);
        EXPECT_EQ(c.Rows, window_->ChosenRows());
    }
}

TEST_F(SiteWindowTest, CommandsTakeTheSelectionElseEveryRowShown) {
    Fill(*window_);
    QTableView& table = window_->Table();
    // Sorted by address as numbers: 10.0.0.2, 10.0.0.3:8080, 10.0.0.10, 10.0.1.1.
    table.sortByColumn(site::kAddress, Qt::AscendingOrder);
    EXPECT_EQ("10.0.0.3:8080",
              window_->Proxy().index(1, site::kAddress).data().toString().toStdString());
    EXPECT_EQ("10.0.0.10",
              window_->Proxy().index(2, site::kAddress).data().toString().toStdString());
    table.selectRow(1);
    EXPECT_EQ(std::vector<int>({2}), window_->ChosenRows());
    window_->Action("selectAll")->trigger();
    EXPECT_EQ(std::vector<int>({0, 1, 2, 3}), window_->ChosenRows());
    table.clearSelection();
    // With the selection cleared, the command falls on what the filter leaves: the two failed
    // rows, 1 and 3.
    window_->FilterBox().setText("outcome = failure");
    EXPECT_EQ(std::vector<int>({1, 3}), window_->ChosenRows());

    // Remove takes the selection only.
    window_->FilterBox().clear();
    table.sortByColumn(site::kAddress, Qt::DescendingOrder);
    table.selectRow(0);  // 10.0.1.1
    window_->Action("remove")->trigger();
    ASSERT_EQ(3, window_->Model().rowCount());
    for (int row = 0; row < 3; ++row) EXPECT_NE("10.0.1.1", Cell(row, site::kAddress));
}

TEST_F(SiteWindowTest, AddTakesHostsTextOnceAndRefusesWhatIsNoAddress) {
    const QStringList refused = window_->AddText(
        "# the site\n10.0.0.2\r\n  10.0.0.2:80  "
        "\n\n10.0.0.9:99999\ncam-7.local:8080\n10.0.0.2:81\n");
    EXPECT_EQ(QStringList({"10.0.0.9:99999"}), refused);
    ASSERT_EQ(3, window_->Model().rowCount());
    EXPECT_EQ("10.0.0.2", Cell(0, site::kAddress));
    EXPECT_EQ("cam-7.local:8080", Cell(1, site::kAddress));
    EXPECT_EQ("10.0.0.2:81", Cell(2, site::kAddress));
}

// Add takes exactly host[:port] and http(s)://host[:port]; every other line is refused and named
// with its number and why, a password masked, control bytes escaped, a long entry cut.
TEST_F(SiteWindowTest, AddNamesEachRefusedLine) {
    const std::string pw = kAdminPassword;
    // Each row gives the line typed, how it must be shown, and the start of the reason. The
    // explicit length 14 keeps the zero byte inside the string: 8 characters, the zero and 6 minus
    // 1 for ":8080". The 100 letters are cut to 77 and three dots, 80 in all, and refused because
    // one part of a host name may have at most 63.
    const struct {
        std::string line;
        std::string shown;
        const char* why;
    } rows[] = {
        {"10.0.0.4:8080/cgi/x", "10.0.0.4:8080/cgi/x", "a camera address takes no path"},
        {"10.0.0.4?x=1", "10.0.0.4?x=1", "a camera address takes no path"},
        {"10.0.0.4 x:8080", "10.0.0.4 x:8080", "blanks in a camera address"},
        {"admin:" + pw + "@10.0.0.4", "admin:****@10.0.0.4", "no user or password"},
        {"10.0.0.4:21101x", "10.0.0.4:21101x", "the port must be a number"},
        {std::string("10.0.0.4\0:8080", 14), "10.0.0.4\\x00:8080", "control characters"},
        {"https://ca\xc2\x9bm", "https://ca\\xc2\\x9bm", "control characters"},
        {std::string(100, 'h'), std::string(77, 'h') + "...", "each part of a host name"},
        {"not a camera!", "not a camera!", "blanks in a camera address"},
        {"10.0.0.300", "10.0.0.300", "an IPv4 address is four numbers"},
        {"127.0.0.1:21150not a camera!10.0.0.300", "127.0.0.1:21150not a camera!10.0.0.300",
         "blanks in a camera address"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        const std::string text = "10.0.0.1\n# note\n" + row.line + "\n";
        const QStringList refused =
            window_->AddText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        EXPECT_EQ(QStringList({QString::fromStdString(row.shown)}), refused);
        const std::string status = window_->StatusText().toStdString();
        EXPECT_NE(std::string::npos,
                  status.find("not a camera address: line 3: " + row.shown + " (" + row.why))
            << status;
        // Only what was added counts: the good line, the first time.
        EXPECT_EQ(0u, status.find(&row == rows ? "Added 1 camera;" : "Added 0 cameras;")) << status;
        EXPECT_EQ(std::string::npos, status.find(pw));
    }
    // Only the good line, once.
    ASSERT_EQ(1, window_->Model().rowCount());
    EXPECT_EQ("10.0.0.1", Cell(0, site::kAddress));
}

// Records from many threads reach the table in one change a tick, each row with its newest.
TEST(CameraModelTest, PostedRecordsArriveInOneBatchWithTheNewestOfEachRow) {
    site::CameraModel model;
    for (int i = 0; i < 1000; ++i)
        model.PostFound(
            {"10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 80, "eth0"});
    int inserts = 0;
    int changes = 0;
    QObject::connect(&model, &site::CameraModel::rowsInserted, [&] { ++inserts; });
    QObject::connect(&model, &site::CameraModel::dataChanged, [&] { ++changes; });
    EXPECT_EQ(1000u, model.Flush());
    EXPECT_EQ(1, inserts);
    ASSERT_EQ(1000, model.rowCount());

    std::vector<int> rows(1000);
    for (int i = 0; i < 1000; ++i) rows[static_cast<size_t>(i)] = i;
    model.Begin(rows, fleet::Action::Update);
    // Begin may report changes of its own. Counting starts afresh here, so the single change
    // expected below belongs to the Flush alone.
    changes = 0;
    std::vector<std::thread> workers;
    // Thread t takes rows t, t + 4, t + 8 and so on, 250 each. A row therefore has one writer and
    // its records a clear order, so "the newest" is well defined, while all four threads still
    // post into the model at the same time.
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&model, t] {
            for (int step = 0; step <= 100; ++step) {
                for (int row = t; row < 1000; row += 4) {
                    fleet::Record r;
                    // Only the last of the 101 steps says done and success. If an older record won
                    // in a row, its outcome would still be pending and the check of that row below
                    // would fail.
                    r.Phase = step == 100 ? fleet::Stage::Done : fleet::Stage::Uploading;
                    r.Result = step == 100 ? fleet::Outcome::Success : fleet::Outcome::Pending;
                    r.Bytes = static_cast<uint64_t>(step);
                    r.Total = 100;
                    model.Post(row, r);
                }
            }
        });
    }
    for (std::thread& w : workers) w.join();
    // The threads made 101,000 posts, yet the result is 1000: it counts rows changed, not records.
    // Joining first makes sure that the last record of each row is in before the Flush.
    EXPECT_EQ(1000u, model.Flush());
    EXPECT_EQ(1, changes);
    for (int row = 0; row < 1000; ++row) {
        ASSERT_EQ("success", model.data(model.index(row, site::kOutcome)).toString().toStdString());
    }
    // Nothing was posted since, so a second Flush has to find nothing. It shows that the first one
    // emptied what was waiting.
    EXPECT_EQ(0u, model.Flush());
}

TEST(CameraModelTest, CameraTextIsShownWithControlCharactersEscaped) {
    const struct {
        std::string Raw;
        const char* Shown;
    } cases[] = {
        {"plain", "plain"},
        {"a\x1b[2Jb", "a\\x1B[2Jb"},
        {std::string("nul\0here", 8), "nul\\x00here"},
        {"tab\tdel\x7f", "tab\\x09del\\x7F"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"SC-\u202e001", "SC-\\u202E001"},  // a right-to-left override
        {"a\u200bb\u2066c\ufeff", "a\\u200Bb\\u2066c\\uFEFF"},
        {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},
        {"\xc2\x85\U000e0001", "\\u0085\\U000E0001"},  // a C1 control, a tag
        {"\u2010\u202f", "\u2010\u202f"},              // printable neighbours
    };
    for (const auto& c : cases) EXPECT_EQ(c.Shown, site::CellText(c.Raw).toStdString());
}

// Two independent checks. The table compares each shortcut with the key and with the tooltip,
// which must end in that key, as in "(F5)". The loop then goes through the window's child widgets
// and wants a name that a screen reader can speak.
TEST_F(SiteWindowTest, EveryShortcutIsInItsTooltipAndEveryControlHasAName) {
    const struct {
        const char* Action;
        const char* Key;
    } keys[] = {{"find", "F5"},     {"info", "Ctrl+I"},      {"update", "Ctrl+U"},
                {"plan", "Ctrl+P"}, {"selectAll", "Ctrl+A"}, {"remove", "Del"},
                {"stop", "Esc"}};
    for (const auto& k : keys) {
        SCOPED_TRACE(k.Action);
        QAction* action = window_->Action(k.Action);
        // The action is used right after this, so a name that no longer exists must stop the test
        // here.
        ASSERT_NE(nullptr, action);
        EXPECT_EQ(k.Key, action->shortcut().toString().toStdString());
        EXPECT_TRUE(action->toolTip().endsWith(QString("(%1)").arg(k.Key)))
            << action->toolTip().toStdString();
    }
    for (QWidget* w : window_->findChildren<QWidget*>()) {
        if (auto* button = qobject_cast<QToolButton*>(w)) {
            // The toolbar's own overflow button carries no action of the window's.
            if (window_->actions().contains(button->defaultAction())) {
                // A button that stands for one of the window's actions is named by the action's
                // text, so that text is checked instead of the accessible name.
                EXPECT_FALSE(button->defaultAction()->text().isEmpty());
                continue;
            }
        }
        if (qobject_cast<QLineEdit*>(w) || qobject_cast<QTableView*>(w) ||
            qobject_cast<QToolBar*>(w)) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
}

}  // namespace

// Sends the choices through the settings file and the dialog's fields and back. The values set
// here differ from those Choices() starts with, so a field that was not stored, or not shown
// again, comes back different.
TEST_F(SiteWindowTest, TheUpdateDialogOpensWithTheLastChoices) {
    QSettings settings(QString::fromStdString(dir_.File("dialog.conf")), QSettings::IniFormat);
    site::UpdateChoices chosen = Choices(Package(10));
    chosen.Verify = true;
    chosen.ExpectVersion = "2.0.0";
    chosen.SkipCurrent = true;
    chosen.Canary = 2;
    chosen.MaxFailures = 10;
    chosen.MaxFailuresPercent = true;
    chosen.Retries = 3;
    chosen.Jobs = 12;
    chosen.Rate = "8MB/s";
    chosen.VerifyTimeoutSeconds = 90;
    site::SaveChoices(settings, chosen);
    const site::UpdateChoices shown = site::UpdateDialog(settings, 3).Choices();
    EXPECT_EQ(chosen.Package, shown.Package);
    EXPECT_EQ(chosen.Verify, shown.Verify);
    EXPECT_EQ(chosen.ExpectVersion, shown.ExpectVersion);
    EXPECT_EQ(chosen.SkipCurrent, shown.SkipCurrent);
    EXPECT_EQ(chosen.Canary, shown.Canary);
    EXPECT_EQ(chosen.MaxFailures, shown.MaxFailures);
    EXPECT_EQ(chosen.MaxFailuresPercent, shown.MaxFailuresPercent);
    EXPECT_EQ(chosen.Retries, shown.Retries);
    EXPECT_EQ(chosen.Jobs, shown.Jobs);
    EXPECT_EQ(chosen.Rate, shown.Rate);
    EXPECT_EQ(chosen.VerifyTimeoutSeconds, shown.VerifyTimeoutSeconds);
    // The folder is not one of the choices. It is derived from the package's path, here the test's
    // own folder, where Package() writes.
    EXPECT_EQ(QString::fromStdString(dir_.Path().string()), settings.value("update/folder"));
    // Nothing secret is kept.
    for (const QString& key : settings.allKeys()) {
        EXPECT_FALSE(settings.value(key).toString().contains(kAdminPassword));
        EXPECT_FALSE(settings.value(key).toString().contains(kMakerPassword));
    }
}

// Choices that cannot run are refused before any camera is touched, with the reason.
TEST_F(SiteWindowTest, UpdateChoicesThatCannotRunAreRefused) {
    const std::string package = Package(10);
    const struct {
        std::function<void(site::UpdateChoices&)> Change;
        const char* Says;  // empty: accepted
        uint64_t Rate;
    } cases[] = {
        {[](site::UpdateChoices&) {}, "", 0},
        {[](site::UpdateChoices& c) { c.Rate = "12MB/s"; }, "", 12000000},
        {[](site::UpdateChoices& c) { c.Package.clear(); }, "Choose a package", 0},
        {[](site::UpdateChoices& c) { c.Package = "/nonexistent/fw.pck"; }, "not a file", 0},
        {[](site::UpdateChoices& c) { c.Rate = "12Mb/s"; }, "rate", 0},
        {[](site::UpdateChoices& c) { c.SkipCurrent = true; },
         "expected version (--expect-version)", 0},
        // Skipping the cameras at the expected version needs no check after the restart.
        {[](site::UpdateChoices& c) {
             c.ExpectVersion = "1.0.6";
             c.SkipCurrent = true;
         },
         "", 0},
        {[](site::UpdateChoices& c) { c.TlsFingerprint = "AB:CD"; }, "--tls-fingerprint", 0},
        {[](site::UpdateChoices& c) { c.TlsCa = "/nonexistent/ca.pem"; }, "/nonexistent/ca.pem", 0},
        {[](site::UpdateChoices& c) { c.ExpectVersion = "2.0.0"; }, "verify", 0},
        {[](site::UpdateChoices& c) {
             c.MaxFailures = 150;
             c.MaxFailuresPercent = true;
         },
         "100%", 0},
    };
    for (const auto& c : cases) {
        site::UpdateChoices choices = Choices(package);
        c.Change(choices);
        // Starts at a value no case expects. Choices without a limit must therefore set it to 0
        // themselves; leaving it alone would not pass.
        uint64_t rate = 1;
        const std::string problem = site::CheckChoices(choices, rate).toStdString();
        SCOPED_TRACE(problem);
        if (std::string(c.Says).empty()) {
            EXPECT_TRUE(problem.empty());
            EXPECT_EQ(c.Rate, rate);
        } else {
            EXPECT_NE(std::string::npos, problem.find(c.Says));
        }
    }
    simcam::SimCamera& camera = AddCamera(CameraConfig());
    AddAllToWindow();
    site::UpdateChoices bad = Choices(package);
    // The refusal must come before the run starts: the window is not busy right after the call,
    // the status names the cause, and the camera has seen no connection.
    bad.Rate = "fast";
    window_->Update(bad);
    EXPECT_FALSE(window_->Busy());
    EXPECT_NE(std::string::npos, window_->StatusText().toStdString().find("rate"));
    EXPECT_EQ(0, camera.GetStats().Connections);
}

// The report goes to a folder that does not exist. The export must fail, name the path in its
// message, and not leave a file behind, nor create the missing folder to get its way.
TEST_F(SiteWindowTest, AReportThatCannotBeWrittenSaysSoAndLeavesNoFile) {
    window_->AddText("10.0.0.2\n");
    QString error;
    const std::string path = dir_.File("missing-folder/report.csv");
    EXPECT_FALSE(window_->ExportReport(QString::fromStdString(path), error));
    EXPECT_NE(-1, error.indexOf("missing-folder/report.csv")) << error.toStdString();
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The same choices to the command line and to the window make the same run: an https camera
// trusted at first contact and asking for Digest, a camera of another product left out, the
// same records and report, and journals that tell the same.
TEST_F(SiteWindowTest, TheSameChoicesMakeTheSameRunAsTheCommandLine) {
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir_.Path().string(), "camera", "camera", {"IP:127.0.0.1"});
    std::vector<simcam::Config> configs(3, CameraConfig());
    configs[1].TlsCert = cert.CertFile;
    configs[1].TlsKey = cert.KeyFile;
    configs[1].Auth = simcam::AuthScheme::Digest;
    configs[2].Groups = {
        {"General", {{"Brand", "SimCam"}, {"ProdNbr", "SC-200"}, {"ProdBuild", "2.0.0"}}}};
    for (const simcam::Config& c : configs) AddCamera(c);
    std::vector<std::string> hosts = Addresses();
    // Only the second camera speaks TLS. Addresses() gives plain host and port, which is taken as
    // http, so the scheme is added here, once for both the window and the command line.
    hosts[1] = "https://" + hosts[1];
    std::string text;
    for (const std::string& h : hosts) text += h + "\n";
    ASSERT_TRUE(window_->AddText(QString::fromStdString(text)).isEmpty());

    const std::string package = Package(2048);
    site::UpdateChoices choices = Choices(package);
    choices.Products = "SC-100";
    choices.Journal = QString::fromStdString(dir_.File("window.journal"));
    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(30000));
    const char* const outcomes[] = {"success", "success", "skipped"};
    for (int row = 0; row < 3; ++row) EXPECT_EQ(outcomes[row], Cell(row, site::kOutcome)) << row;
    // The camera of the other product was asked what it is and then left out, so its count of
    // complete uploads stays at 0.
    EXPECT_EQ(0, cameras_[2]->GetStats().UploadsComplete);
    EXPECT_GT(cameras_[1]->GetStats().DigestAccepted, 0);
    EXPECT_NE(std::string::npos, Slurp(KnownFile()).find(hosts[1].substr(8)));
    QString error;
    ASSERT_TRUE(window_->ExportReport(QString::fromStdString(dir_.File("window.csv")), error))
        << error.toStdString();

    // The same fleet on the same ports and certificate, for the command line.
    std::vector<uint16_t> ports;
    for (const auto& c : cameras_) ports.push_back(c->HttpPort());
    cameras_.clear();
    for (size_t i = 0; i < configs.size(); ++i) {
        // Besides the port, the second configuration still names the same certificate files. The
        // command line shares the state folder in which the window's run recorded that camera, so
        // it meets a known address with the certificate it expects.
        configs[i].HttpPort = ports[i];
        AddCamera(configs[i]);
    }
    // There is no --verify here because Choices() turns the check off. The journal goes to a file
    // of its own, so that the two can be compared afterwards.
    std::vector<std::string> args = {"update",
                                     "--package",
                                     package,
                                     "--product",
                                     "SC-100",
                                     "--journal",
                                     dir_.File("cli.journal"),
                                     "--format",
                                     "csv"};
    args.insert(args.end(), hosts.begin(), hosts.end());
    const std::string home = dir_.Path().string();
    const testsupport::CliRun cli =
        testsupport::RunCliWithFleetAccounts(TW_CLI_PROGRAM, args, home, State());
    // Two successes and one camera skipped still give status 1.
    EXPECT_EQ(1, cli.Status) << cli.Err;
    EXPECT_EQ(WithoutSeconds(cli.Out), WithoutSeconds(Slurp(dir_.File("window.csv"))))
        << cli.Out << cli.Err;
    // Both journals are read back by the same report command. A difference in the output can then
    // come only from what the two runs recorded, not from how it is printed.
    const testsupport::CliRun windowJournal = testsupport::RunCliWithFleetAccounts(
        TW_CLI_PROGRAM, {"report", dir_.File("window.journal"), "--format", "csv"}, home, State());
    const testsupport::CliRun cliJournal = testsupport::RunCliWithFleetAccounts(
        TW_CLI_PROGRAM, {"report", dir_.File("cli.journal"), "--format", "csv"}, home, State());
    EXPECT_EQ(WithoutSeconds(cliJournal.Out), WithoutSeconds(windowJournal.Out))
        << cliJournal.Out << windowJournal.Out;
}

// The window runs what the command line runs: skipping the cameras at the expected version
// needs no check after the restart (its refusals are in UpdateChoicesThatCannotRunAreRefused).
TEST_F(SiteWindowTest, SkippingCurrentCamerasRunsWithoutTheCheckAfterTheRestart) {
    const std::string package = Package(10);
    simcam::SimCamera& camera = AddCamera(CameraConfig());
    AddAllToWindow();
    site::UpdateChoices skip = Choices(package);
    // The camera reports 1.0.6, which is the version expected here, so it must end as current with
    // nothing uploaded. Verify stays off, as Choices() sets it.
    skip.ExpectVersion = "1.0.6";
    skip.SkipCurrent = true;
    window_->Update(skip);
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ("current", Cell(0, site::kOutcome));
    EXPECT_EQ(0, camera.GetStats().UploadsComplete);
}

// https cameras trusted by a CA file or a pinned fingerprint from the update dialog's choices;
// Read info afterwards takes the same trust and the auth mode chosen.
TEST_F(SiteWindowTest, HttpsCamerasAreTrustedByCaFileOrPin) {
    // A CA made for this test, which signs the camera's certificate in the next step. Neither is
    // known to the system, so the camera can be trusted only through the choices a case makes.
    const testsupport::TestCert ca =
        testsupport::MakeTestCert(dir_.Path().string(), "ca", "Site CA", {}, nullptr, true);
    const testsupport::TestCert cert =
        testsupport::MakeTestCert(dir_.Path().string(), "signed", "camera", {"IP:127.0.0.1"}, &ca);
    simcam::Config config = CameraConfig();
    config.TlsCert = cert.CertFile;
    config.TlsKey = cert.KeyFile;
    config.Auth = simcam::AuthScheme::Digest;
    simcam::SimCamera& camera = AddCamera(config);
    ASSERT_TRUE(
        window_->AddText(QString::fromStdString("https://" + Addresses()[0] + "\n")).isEmpty());
    const std::string package = Package(10);
    // Each case runs an update and then Read info, and both must end alike. Read info has no
    // choices of its own, so the second result shows that it took over the trust and the auth mode
    // of the update before it.
    const struct {
        const char* Name;
        std::function<void(site::UpdateChoices&)> Trust;
        const char* Outcome;
    } cases[] = {
        {"CA file", [&](site::UpdateChoices& c) { c.TlsCa = QString::fromStdString(ca.CertFile); },
         "success"},
        {"a pin of another certificate",
         [](site::UpdateChoices& c) { c.TlsFingerprint = QString(64, 'a'); }, "failure"},
        {"basic to a camera of Digest only",
         [&](site::UpdateChoices& c) {
             // The trust is right here, as in the first case, which leaves the auth mode as the
             // one cause of failure: the camera takes Digest and the choice insists on basic.
             c.TlsCa = QString::fromStdString(ca.CertFile);
             c.Auth = "basic";
         },
         "failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        site::UpdateChoices choices = Choices(package);
        c.Trust(choices);
        window_->Update(choices);
        ASSERT_TRUE(WaitIdle(15000));
        EXPECT_EQ(c.Outcome, Cell(0, site::kOutcome)) << Cell(0, site::kMessage);
        window_->ReadInfo();
        ASSERT_TRUE(WaitIdle(15000));
        EXPECT_EQ(c.Outcome, Cell(0, site::kOutcome)) << Cell(0, site::kMessage);
    }
    // Trust by CA or pin must not fall back to first contact, not even in the failing cases. The
    // file of known cameras would exist if one of these runs had recorded the camera.
    EXPECT_FALSE(std::filesystem::exists(KnownFile()));
    EXPECT_GT(camera.GetStats().DigestAccepted, 0);
}

// Find goes where the discovery target field aims, ahead of the environment variable; a text
// that is no address is named, nothing sent.
TEST_F(SiteWindowTest, FindGoesWhereTheDiscoveryTargetFieldAims) {
    simcam::Config config = CameraConfig();
    config.DiscoveryEnabled = true;
    config.DiscoveryPort = 0;
    simcam::Fleet fleet({config});
    ASSERT_TRUE(fleet.Start());
    // Deliberately unusable. If Find still looked at the variable, it could not reach the camera,
    // so finding it proves that the field was used.
    setenv("TARNWICK_DISCOVERY_TARGET", "not-an-address", 1);
    window_->DiscoveryTarget().setText(
        QString::fromStdString("127.0.0.1:" + std::to_string(fleet.Camera(0).DiscoveryPort())));
    window_->Find();
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ(1, window_->Model().rowCount());

    window_->DiscoveryTarget().setText("cam.example");
    window_->Find();
    ASSERT_TRUE(WaitIdle(15000));
    EXPECT_EQ(
        "The discovery target is not a dotted IPv4 address with an optional :port: cam.example",
        window_->StatusText().toStdString());
}

// An earlier run's journal opened lists its cameras as it left them; the next update resumes
// it, as tarnwick-cli update --resume: the cameras done are not sent the package again.
TEST_F(SiteWindowTest, AnOpenedJournalIsResumedByTheNextUpdate) {
    // The first run is a normal update that writes a journal; the rest of the test works from that
    // file alone.
    for (int i = 0; i < 2; ++i) AddCamera(CameraConfig());
    AddAllToWindow();
    const std::string package = Package(1024);
    site::UpdateChoices choices = Choices(package);
    choices.Journal = QString::fromStdString(dir_.File("run.journal"));
    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(15000));

    // Empties the list, so the two rows checked later can have come only from the journal.
    window_->Model().Remove({0, 1});
    QString error;
    // A package is not a journal: opening it has to fail with a message and add no rows, as the
    // count after the real journal is opened shows.
    EXPECT_FALSE(window_->OpenJournal(QString::fromStdString(Package(10)), error));
    EXPECT_FALSE(error.isEmpty());
    ASSERT_TRUE(window_->OpenJournal(choices.Journal, error)) << error.toStdString();
    ASSERT_EQ(2, window_->Model().rowCount());
    for (int row = 0; row < 2; ++row) EXPECT_EQ("success", Cell(row, site::kOutcome));

    // The second update names no journal. That it resumes must come from the one just opened, not
    // from this field.
    choices.Journal.clear();
    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(15000));
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ("success", Cell(row, site::kOutcome));
        EXPECT_EQ(fleet::kDoneEarlier, Cell(row, site::kMessage));
    }
    // Two updates were run, yet each camera has received one whole package, the one of the first
    // run.
    for (const auto& camera : cameras_) EXPECT_EQ(1, camera->GetStats().UploadsComplete);
}

namespace {

// Cameras of several products, as the site window finds them on a mixed site.
class MixedSiteTest : public SiteWindowTest {
  protected:
    void AddFleet(const std::string& fleet) {
        const std::vector<simcam::Config> configs = MixedFleetConfigs(fleet);
        ASSERT_FALSE(configs.empty()) << fleet;
        for (simcam::Config config : configs) {
            config.FinishScript = {"0"};
            config.UploadCloseAfterAnswer = true;
            config.Restart = simcam::RestartMode::NewVersion;
            config.RestartMs = 50;
            AddCamera(config);
        }
        AddAllToWindow();
    }
    // Sums Uploads, not the UploadsComplete used where a whole package is meant, so a refused run
    // must show not even an upload begun.
    int TotalUploads() const {
        int uploads = 0;
        for (const auto& c : cameras_) uploads += c->GetStats().Uploads;
        return uploads;
    }
};

// One package on cameras of two products: refused, in the window's words, before any camera
// gets a byte of it, unless "any product" says it is meant so.
TEST_F(MixedSiteTest, OnePackageForSeveralProductsIsRefusedUnlessAnyProductIsChosen) {
    AddFleet("SC-100@1.0.6*2,SC-200@2.0.0");
    site::UpdateChoices choices = Choices(Package(4096));
    EXPECT_FALSE(choices.AnyProduct);
    window_->Update(choices);
    // Unlike the refusals of CheckChoices, this one needs the cameras' products, which they have
    // to be asked for first. The run therefore starts, and the test waits for it to end before
    // reading the status.
    ASSERT_TRUE(WaitIdle(30000));
    const std::string status = window_->StatusText().toStdString();
    for (const char* says : {"SC-100 (2)", "SC-200 (1)", "any product"})
        EXPECT_NE(std::string::npos, status.find(says)) << status;
    EXPECT_EQ(0, TotalUploads());

    // Nothing but this choice changes, and the same package now goes to both products, once to
    // each camera.
    choices.AnyProduct = true;
    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(30000));
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ("success", Cell(row, site::kOutcome)) << Cell(row, site::kMessage);
        EXPECT_EQ(1, cameras_[static_cast<size_t>(row)]->GetStats().UploadsComplete);
    }
}

// A catalog run on three products: the plan shows each camera's file and sends nothing; the
// real run then sends exactly what the plan showed (its SHA-256 at the camera), and the product
// the catalog has nothing for gets nothing.
TEST_F(MixedSiteTest, ACatalogRunSendsEachCameraItsProductsFileAsPlanned) {
    // Rows 0 and 1 are SC-100, row 2 is SC-200 and row 3 is SC-300, the product missing from the
    // catalog. The expected lists below follow this order.
    AddFleet("SC-100@1.0.0*2,SC-200@2.0.0,SC-300@1.0.0");
    const std::string sc100 = testsupport::PackageBytes("SC-100", "1.5.0", 3000);
    const std::string sc200 = testsupport::PackageBytes("SC-200", "2.1.0", 4000);
    dir_.Write("sc100-1.5.0.pck", sc100);
    dir_.Write("sc200-2.1.0.pck", sc200);
    // The catalog names its files without a folder, and they lie next to it. Both conditions hold
    // for this fleet: 1.0.0 is below 1.5.0 and 2.0.0 is below 2.1.0. One entry carries a SHA-256
    // and the other none, so both forms are covered.
    const std::string catalog = dir_.Write("catalog.yaml",
                                           "packages:\n"
                                           "  - product: SC-100\n"
                                           "    file: sc100-1.5.0.pck\n"
                                           "    version: 1.5.0\n"
                                           "    from: \"< 1.5.0\"\n"
                                           "    sha256: " +
                                               testsupport::Sha256Hex(sc100) +
                                               "\n"
                                               "  - product: SC-200\n"
                                               "    file: sc200-2.1.0.pck\n"
                                               "    version: 2.1.0\n"
                                               "    from: \"< 2.1.0\"\n");
    site::UpdateChoices choices = Choices("");
    choices.UseCatalog = true;
    choices.Catalog = QString::fromStdString(catalog);

    // A catalog with faults: every one named with its line, before any camera is asked.
    site::UpdateChoices faulty = choices;
    faulty.Catalog = QString::fromStdString(dir_.Write("bad.yaml",
                                                       "packages:\n"
                                                       "  - product: SC-100\n"
                                                       "    file: missing.pck\n"
                                                       "    version: 1.5.0\n"
                                                       "  - product: SC-200\n"
                                                       "    file: sc200-2.1.0.pck\n"
                                                       "    version: 2.1.0\n"
                                                       "    from: \"2.0\"\n"));
    uint64_t rate = 0;
    const std::string problem = site::CheckChoices(faulty, rate).toStdString();
    for (const char* line : {"bad.yaml:2:", "bad.yaml:8:"})
        EXPECT_NE(std::string::npos, problem.find(line)) << problem;
    window_->Update(faulty);
    EXPECT_FALSE(window_->Busy());
    EXPECT_NE(std::string::npos, window_->StatusText().toStdString().find("bad.yaml:8:"));
    for (const auto& c : cameras_) EXPECT_EQ(0, c->GetStats().Connections);

    const std::vector<std::string> files = {"sc100-1.5.0.pck", "sc100-1.5.0.pck", "sc200-2.1.0.pck",
                                            ""};
    // Planning asks the cameras for product and version, so it takes a run and a wait, but the
    // upload count must still be 0 afterwards.
    window_->Plan(choices);
    ASSERT_TRUE(WaitIdle(30000));
    std::vector<std::string> planned;
    for (int row = 0; row < 4; ++row) {
        planned.push_back(Cell(row, site::kPackage));
        EXPECT_EQ(files[static_cast<size_t>(row)].empty() ? "skipped" : "planned",
                  Cell(row, site::kOutcome))
            << row << " " << Cell(row, site::kMessage);
    }
    for (size_t i = 0; i < files.size(); ++i) {
        // The file as the catalog names it; nothing for the product it has no entry for.
        EXPECT_EQ(files[i].empty(), planned[i].empty()) << planned[i];
        EXPECT_NE(std::string::npos, planned[i].find(files[i])) << planned[i];
    }
    EXPECT_EQ(0, TotalUploads());

    window_->Update(choices);
    ASSERT_TRUE(WaitIdle(30000));
    // Whole lists are compared, so a camera must have received exactly one package with this hash.
    // The empty list stands for the camera without an entry, which must have received none.
    const std::vector<std::vector<std::string>> hashes = {{testsupport::Sha256Hex(sc100)},
                                                          {testsupport::Sha256Hex(sc100)},
                                                          {testsupport::Sha256Hex(sc200)},
                                                          {}};
    for (int row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        const auto i = static_cast<size_t>(row);
        EXPECT_EQ(planned[i], Cell(row, site::kPackage));
        EXPECT_EQ(hashes[i], cameras_[i]->GetStats().PackageHashes);
        EXPECT_EQ(files[i].empty() ? "skipped" : "success", Cell(row, site::kOutcome))
            << Cell(row, site::kMessage);
    }
}

// Versions sort and filter as versions; = and != keep comparing text; a filter that cannot be
// read shows no row and says why, so that no command falls on cameras it meant to leave out.
TEST_F(SiteWindowTest, VersionsSortAndFilterInVersionOrder) {
    window_->AddText("10.0.0.1\n10.0.0.2\n10.0.0.3\n10.0.0.4\n10.0.0.5\n");
    site::CameraModel& model = window_->Model();
    // Chosen so that order as text and as versions differ: as text, 1.0.10 would come before
    // 1.0.6. The empty one stands for a camera whose version was not read, and 1.0.7b for a
    // version with a letter after its number.
    const char* const builds[] = {"1.0.10", "1.0.6", "1.0.9", "", "1.0.7b"};
    model.Begin({0, 1, 2, 3, 4}, fleet::Action::Info);
    for (int row = 0; row < 5; ++row) {
        fleet::Record r;
        r.Camera = model.Camera(row);
        r.Phase = fleet::Stage::Done;
        r.Result = fleet::Outcome::Success;
        r.Product = "SC-100";
        r.Build = builds[row];
        model.Post(row, r);
    }
    model.Flush();

    window_->Table().sortByColumn(site::kVersion, Qt::AscendingOrder);
    std::vector<std::string> order;
    for (int r = 0; r < window_->Proxy().rowCount(); ++r)
        order.push_back(window_->Proxy().index(r, site::kVersion).data().toString().toStdString());
    // Text without numbers (here: none read) after every numbered version.
    EXPECT_EQ((std::vector<std::string>{"1.0.6", "1.0.7b", "1.0.9", "1.0.10", ""}), order);
    window_->Table().sortByColumn(site::kAddress, Qt::AscendingOrder);

    // Row 4, 1.0.7b, counts as later than 1.0.7: "version > 1.0.7" shows it and "version < 1.0.7"
    // does not. Row 3 has no version, so no comparison of order shows it, while != does because it
    // compares text. The refused cases order a column that is not a version, compare with
    // something that is no version, or break off.
    const struct {
        const char* Text;
        std::vector<int> Rows;  // model rows shown, in list order; empty with Refused
        bool Refused;
    } cases[] = {
        {"version < 1.0.7", {1}, false},
        {"version<=1.0.9", {1, 2, 4}, false},
        {"version > 1.0.7", {0, 2, 4}, false},
        {"version >= 1.0.10; product = SC-100", {0}, false},
        {"version = 1.0.9", {2}, false},
        {"version != 1.0.9", {0, 1, 3, 4}, false},
        {"model < 5", {}, true},
        {"version < latest", {}, true},
        {"version <", {}, true},
        {"version >= 2, < 1", {}, true},
        {"version < 1.0\x1b[2J", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        window_->FilterBox().setText(c.Text);
        EXPECT_EQ(c.Rows, window_->ChosenRows());
        const std::string error = window_->Proxy().FilterError().toStdString();
        EXPECT_EQ(c.Refused, !error.empty()) << error;
        if (!c.Refused) continue;
        // The reason must also be visible in the window, not just available from the proxy. The
        // check after it makes sure that an escape character typed into the filter does not reach
        // the message as it is.
        EXPECT_EQ(error, window_->StatusText().toStdString());
        EXPECT_EQ(std::string::npos, error.find('\x1b')) << error;
    }
    // Once the text reads again, the status it covered is back.
    window_->FilterBox().setText("version >= 1.0.9");
    EXPECT_EQ("Added 5 cameras", window_->StatusText().toStdString());
}

// What the dialog shows of the rollout plan is kept, shown again and handed to the plan as the
// command line's options would be.
TEST_F(SiteWindowTest, TheRolloutPlanFieldsReachThePlansChoices) {
    // Follows the fields through three steps: saved to the settings, shown by the dialog, and
    // turned into the choices of a plan. A field lost in one of them arrives empty or at its
    // default at the end.
    QSettings settings(QString::fromStdString(dir_.File("plan.conf")), QSettings::IniFormat);
    site::UpdateChoices chosen = Choices(Package(10));
    chosen.ExpectVersion = "2.0.0";
    chosen.Verify = true;
    chosen.AnyProduct = true;
    // Both a catalog and a package are filled in, while UseCatalog is still off. This lets the
    // test see that PlanChoices passes on just the side that was chosen. The file itself is not
    // written, as none of these steps opens it.
    chosen.Catalog = QString::fromStdString(dir_.File("catalog.yaml"));
    chosen.UntilCurrent = true;
    chosen.Waves = "1,10%,100%";
    chosen.CanaryPerProduct = true;
    chosen.Bake = "10m";
    chosen.Hours = "22:00-05:00";
    chosen.HoursZone = "Europe/Berlin";
    chosen.PauseAfterCanary = true;
    site::SaveChoices(settings, chosen);
    site::UpdateDialog dialog(settings, 3);
    for (QWidget* w : dialog.findChildren<QWidget*>()) {
        // A spin box's own text field is named by the spin box.
        if (w->parentWidget() != nullptr && w->parentWidget()->inherits("QAbstractSpinBox"))
            continue;
        if (w->inherits("QAbstractButton") || w->inherits("QLineEdit") ||
            w->inherits("QAbstractSpinBox") || w->inherits("QComboBox")) {
            EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
        }
    }
    const site::UpdateChoices shown = dialog.Choices();

    // One package: its own fields, the rollout plan's, and no catalog.
    plan::Choices p = site::PlanChoices(shown, fleet::Action::Update);
    EXPECT_EQ(chosen.Package.toStdString(), p.Package);
    EXPECT_EQ("", p.Catalog);
    EXPECT_FALSE(p.UntilCurrent);
    EXPECT_TRUE(p.AnyProduct);
    EXPECT_EQ("2.0.0", p.ExpectVersion);
    EXPECT_EQ("1,10%,100%", p.Waves);
    EXPECT_TRUE(p.CanaryPerProduct);
    EXPECT_EQ("10m", p.Bake);
    EXPECT_EQ("22:00-05:00", p.Window);
    EXPECT_EQ("Europe/Berlin", p.WindowZone);
    EXPECT_TRUE(p.PauseAfterCanary);

    // A catalog instead: no package, no expected version, no "any product".
    chosen.UseCatalog = true;
    site::SaveChoices(settings, chosen);
    p = site::PlanChoices(site::UpdateDialog(settings, 3).Choices(), fleet::Action::Update);
    EXPECT_EQ("", p.Package);
    EXPECT_EQ(chosen.Catalog.toStdString(), p.Catalog);
    EXPECT_TRUE(p.UntilCurrent);
    EXPECT_FALSE(p.AnyProduct);
    EXPECT_EQ("", p.ExpectVersion);
    EXPECT_EQ("10m", p.Bake);

    // Nothing chosen: one package, on cameras of one product.
    EXPECT_FALSE(site::PlanChoices(site::UpdateChoices{}, fleet::Action::Update).AnyProduct);
}

}  // namespace
