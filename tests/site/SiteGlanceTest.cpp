// What the site window shows at a glance: each outcome's icon and colour, the running count of
// failures and the overall progress, the current row's whole message, a filter's refusal at the
// box, the report in the type chosen, and counts with the noun that agrees.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSettings>
#include <QSpinBox>
#include <QTableView>
#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/CsvParse.h"
#include "platform/Settings.h"
#include "site/CameraModel.h"
#include "site/DetailPane.h"
#include "site/Export.h"
#include "site/FilterFeedback.h"
#include "site/OutcomeStyle.h"
#include "site/RunStatus.h"
#include "site/SiteWindow.h"
#include "support/FakePeer.h"
#include "support/FleetCamera.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"
#include "tools/simcam/SimCamera.h"
#include "workers/FleetOptions.h"
#include "workers/Record.h"

namespace {

using fleet::Outcome;

class SiteGlanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.Valid());
        for (const char* name : {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"})
            unsetenv(name);
        if (const char* state = std::getenv("XDG_STATE_HOME")) savedState_ = state;
        setenv("XDG_STATE_HOME", dir_.File("state").c_str(), 1);
        platform::SetCurrentSettings({kAdminPassword, kMakerUser, kMakerPassword});
        window_ = std::make_unique<site::SiteWindow>(std::make_unique<QSettings>(
            QString::fromStdString(dir_.File("site.conf")), QSettings::IniFormat));
        site::SiteWindow::Asking asking;
        asking.Confirm = [this](const QString& question) {
            questions_.push_back(question.toStdString());
            return false;
        };
        asking.Password = [](const QString&) { return std::nullopt; };
        window_->SetAsking(asking);
    }
    void TearDown() override {
        window_.reset();
        cameras_.clear();
        if (savedState_) {
            setenv("XDG_STATE_HOME", savedState_->c_str(), 1);
        } else {
            unsetenv("XDG_STATE_HOME");
        }
    }
    simcam::SimCamera& AddCamera(const simcam::Config& config) {
        cameras_.push_back(std::make_unique<simcam::SimCamera>(config));
        EXPECT_TRUE(cameras_.back()->Start());
        return *cameras_.back();
    }
    std::string Cell(int row, int column) {
        site::CameraModel& m = window_->Model();
        return m.data(m.index(row, column)).toString().toStdString();
    }
    std::string Status() const { return window_->StatusText().toStdString(); }
    bool WaitIdle(int ms) {
        return testsupport::ProcessEventsUntil([&] { return !window_->Busy(); }, ms);
    }
    // Posts a finished record of outcome to row, with message.
    void Finish(int row, Outcome outcome, const std::string& message) {
        site::CameraModel& model = window_->Model();
        model.Begin({row}, fleet::Action::Update);
        fleet::Record r;
        r.Camera = model.Camera(row);
        r.Command = fleet::Action::Update;
        r.Phase = fleet::Stage::Done;
        r.Result = outcome;
        r.Message = message;
        r.Attempts = 1;
        model.Post(row, r);
        model.Flush();
    }

    testsupport::TempDir dir_{"tarnwick-glance-test"};
    std::vector<std::unique_ptr<simcam::SimCamera>> cameras_;
    std::unique_ptr<site::SiteWindow> window_;
    std::vector<std::string> questions_;
    std::optional<std::string> savedState_;
};

using testsupport::Slurp;

QPalette DarkPalette() {
    QPalette dark;
    dark.setColor(QPalette::Base, QColor(0x2a, 0x2a, 0x2a));
    dark.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
    dark.setColor(QPalette::Text, Qt::white);
    dark.setColor(QPalette::WindowText, Qt::white);
    return dark;
}

// Every outcome shows its word, its own icon and, where it draws the eye, a colour readable on
// light and dark bases alike (4.5:1 at least); a row without an outcome shows none of them.
TEST_F(SiteGlanceTest, EachOutcomeHasItsWordIconAndAReadableColour) {
    const struct {
        std::optional<Outcome> Result;  // none: never worked on
        bool Coloured;
    } cases[] = {
        {std::nullopt, false},    {Outcome::Success, true},  {Outcome::Current, false},
        {Outcome::Failure, true}, {Outcome::Skipped, false}, {Outcome::Interrupted, true},
        {Outcome::Planned, true},
    };
    std::string text;
    for (int i = 0; i < static_cast<int>(std::size(cases)); ++i)
        text += "10.0.0." + std::to_string(i + 1) + "\n";
    window_->AddText(QString::fromStdString(text));
    site::CameraModel& model = window_->Model();
    const QPalette saved = QGuiApplication::palette();
    const QPalette light = QApplication::style()->standardPalette();
    std::vector<QImage> icons;
    for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
        const auto& c = cases[row];
        SCOPED_TRACE(row);
        if (c.Result) Finish(row, *c.Result, "m");
        const QModelIndex outcome = model.index(row, site::kOutcome);
        EXPECT_EQ(c.Result ? static_cast<int>(*c.Result) : -1,
                  outcome.data(site::CameraModel::kOutcomeRole).toInt());
        EXPECT_EQ(c.Result ? fleet::OutcomeName(*c.Result) : "",
                  outcome.data().toString().toStdString());
        const QIcon icon = outcome.data(Qt::DecorationRole).value<QIcon>();
        EXPECT_EQ(c.Result.has_value(), !icon.isNull());
        // No icon stands for two outcomes.
        if (c.Result) {
            const QImage image = icon.pixmap(16, 16).toImage();
            EXPECT_EQ(icons.end(), std::find(icons.begin(), icons.end(), image));
            icons.push_back(image);
        }
        // The address column draws nothing of the outcome.
        EXPECT_FALSE(model.index(row, site::kAddress).data(Qt::DecorationRole).isValid());
        for (const QPalette& palette : {light, DarkPalette()}) {
            QGuiApplication::setPalette(palette);
            for (const int column : {site::kOutcome, site::kMessage}) {
                const QVariant brush = model.index(row, column).data(Qt::ForegroundRole);
                EXPECT_EQ(c.Coloured, brush.isValid());
                if (!brush.isValid()) continue;
                const QColor colour = brush.value<QBrush>().color();
                EXPECT_LE(4.5, site::Contrast(colour, palette.color(QPalette::Base)))
                    << colour.name().toStdString() << " on "
                    << palette.color(QPalette::Base).name().toStdString();
            }
        }
        QGuiApplication::setPalette(saved);
    }
}

// A run against simulated cameras: the failure counted as it happens and the bar at the cameras
// done, while one camera still installs; a stop then reads as a stop on that camera (not as a
// camera that kept silent), the bar goes and the count stays. The pane shows the current row's
// whole message.
TEST_F(SiteGlanceTest, TheFailureCountAndProgressBarFollowTheRun) {
    simcam::Config config = FleetCameraConfig();
    config.UploadCloseAfterAnswer = true;
    config.FinishScript = {"0"};
    AddCamera(config);
    simcam::Config refusing = config;
    refusing.Upload = simcam::UploadMode::Unauthorized;
    AddCamera(refusing);
    simcam::Config installing = config;
    installing.FinishScript = {"1"};  // installs until the run is stopped
    AddCamera(installing);
    std::string hosts;
    for (const auto& c : cameras_) hosts += "127.0.0.1:" + std::to_string(c->HttpPort()) + "\n";
    window_->AddText(QString::fromStdString(hosts));
    site::RunStatus& gauge = window_->Gauge();
    EXPECT_TRUE(gauge.Progress().isHidden());

    site::UpdateChoices choices;
    choices.Verify = false;
    choices.Package = QString::fromStdString(dir_.Write("fw.pck", std::string(4096, 'p')));
    window_->Update(choices);
    ASSERT_TRUE(window_->Busy());
    EXPECT_EQ("Updating 3 cameras...", Status());
    EXPECT_FALSE(gauge.Progress().isHidden());
    EXPECT_EQ("Overall progress", gauge.Progress().accessibleName().toStdString());
    EXPECT_EQ(3, gauge.Progress().maximum());
    ASSERT_TRUE(testsupport::ProcessEventsUntil(
        [&] {
            return gauge.Progress().value() == 2 && Cell(2, site::kStage) == "installing" &&
                   gauge.Failures().text() == "1 failed";
        },
        20000))
        << gauge.Progress().value() << " " << gauge.Failures().text().toStdString();
    EXPECT_TRUE(window_->Busy());
    EXPECT_EQ("Failures", gauge.Failures().accessibleName().toStdString());
    EXPECT_EQ("Updating 3 cameras: 2 done", Status());

    // The refused camera's whole message, without hovering, in the pane.
    window_->Table().setCurrentIndex(
        window_->Proxy().mapFromSource(window_->Model().index(1, site::kAddress)));
    const std::string details = window_->Details().toPlainText().toStdString();
    EXPECT_NE(std::string::npos,
              details.find("127.0.0.1:" + std::to_string(cameras_[1]->HttpPort())))
        << details;
    EXPECT_NE(std::string::npos, details.find("Outcome: failure")) << details;
    EXPECT_NE(std::string::npos,
              details.find("Http Response Error!: wrong user or password (HTTP 401) for the "
                           "maker account maker"))
        << details;

    window_->Action("stop")->trigger();
    ASSERT_TRUE(WaitIdle(5000));
    EXPECT_EQ("interrupted", Cell(2, site::kOutcome));
    EXPECT_EQ(fleet::kStoppedInstalling, Cell(2, site::kMessage));
    EXPECT_EQ("1 updated, 1 failed, 1 interrupted", Status());
    EXPECT_TRUE(gauge.Progress().isHidden());
    EXPECT_EQ("1 failed", gauge.Failures().text().toStdString());
}

// The pane: the row's whole message however long, camera text escaped as the table shows it,
// and a new text as the row changes.
TEST_F(SiteGlanceTest, TheDetailPaneShowsTheCurrentRowsWholeMessage) {
    window_->AddText("10.0.0.1\n10.0.0.2\n");
    const std::string longMessage = "Refused \x1b[2J" + std::string(400, 'x') + " end";
    Finish(0, Outcome::Failure, longMessage);
    site::DetailPane& pane = window_->Details();
    EXPECT_EQ("Camera details", pane.accessibleName().toStdString());
    EXPECT_TRUE(pane.isReadOnly());
    EXPECT_EQ(Qt::StrongFocus, pane.focusPolicy());
    EXPECT_TRUE(pane.toPlainText().isEmpty());
    window_->Table().setCurrentIndex(
        window_->Proxy().mapFromSource(window_->Model().index(0, site::kMessage)));
    const std::string shown = pane.toPlainText().toStdString();
    EXPECT_NE(std::string::npos,
              shown.find("10.0.0.1\nOutcome: failure\nMessage: Refused \\x1B[2J" +
                         std::string(400, 'x') + " end"))
        << shown;
    EXPECT_EQ(std::string::npos, shown.find('\x1b'));
    Finish(0, Outcome::Success, "Updated to SC-100-1.0.7");
    EXPECT_NE(std::string::npos,
              pane.toPlainText().toStdString().find("Message: Updated to SC-100-1.0.7"));
    window_->Table().setCurrentIndex(
        window_->Proxy().mapFromSource(window_->Model().index(1, site::kAddress)));
    // Tab leads from the table into the pane.
    window_->show();
    QApplication::setActiveWindow(window_.get());
    window_->Table().setFocus();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
    QApplication::sendEvent(&window_->Table(), &tab);
    EXPECT_EQ(&pane, QApplication::focusWidget());
    EXPECT_EQ("10.0.0.2\nOutcome: not worked on", pane.toPlainText().toStdString());
}

// A text the filter cannot read is refused at the box itself, naming the word and what would
// do; whenever no row is shown for a filter text, either the site holds none or the box says why.
TEST_F(SiteGlanceTest, AFilterThatCannotBeReadSaysWhyAtTheBox) {
    window_->AddText("10.0.0.1\n10.0.0.2\n");
    Finish(0, Outcome::Failure, "Upload failed");
    Finish(1, Outcome::Success, "");
    const struct {
        const char* Text;
        std::vector<std::string> Says;  // empty: a filter
        std::vector<int> Rows;
    } cases[] = {
        {"versoin = 1.0.7",
         {"Unknown column \"versoin\"", "did you mean \"version\"",
          "columns: address, interface, model, product, version, stage, progress, outcome, "
          "package, wave, message"},
         {}},
        {"OUTCOM=failure", {"Unknown column \"OUTCOM\"", "did you mean \"outcome\""}, {}},
        {"colour = red", {"Unknown column \"colour\"; columns: address"}, {}},
        {"version == 1.0.7", {"Unknown operator \"==\"", "version == 1.0.7", "!~", ">="}, {}},
        {"outcome => failure", {"Unknown operator \"=>\""}, {}},
        {"outcome = failure; mesage ~ x", {"Unknown column \"mesage\"", "\"message\""}, {}},
        {"model < 5", {"Only the version column compares with <"}, {}},
        {"outcome = failure", {}, {0}},
        {"version > 1.0.6", {}, {}},  // nothing read yet: a filter, no row holds
        {"10.0.0.2", {}, {1}},
        {"message ~ upload; outcome != success", {}, {0}},
        {"", {}, {0, 1}},
    };
    site::FilterFeedback& feedback = window_->FilterMessage();
    QLineEdit& box = window_->FilterBox();
    EXPECT_EQ("Filter error", feedback.accessibleName().toStdString());
    const qsizetype plainActions = box.actions().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        box.setText(c.Text);
        EXPECT_EQ(c.Rows, window_->ChosenRows());
        const std::string error = feedback.text().toStdString();
        EXPECT_EQ(c.Says.empty(), feedback.isHidden());
        EXPECT_EQ(error, box.accessibleDescription().toStdString());
        EXPECT_EQ(plainActions + (c.Says.empty() ? 0 : 1), box.actions().size());
        EXPECT_EQ(c.Says.empty(), box.styleSheet().isEmpty());
        for (const std::string& word : c.Says)
            EXPECT_NE(std::string::npos, error.find(word)) << error;
        if (c.Says.empty()) {
            EXPECT_TRUE(error.empty()) << error;
        }
    }
}

// The type chosen decides the format and the extension of a name without one; a name that
// ends in .csv or .json keeps its format whatever the type.
TEST(ExportChoice, TheTypeChosenDecidesUnlessTheNameEndsInAReportsExtension) {
    using site::ReportFormat;
    const struct {
        const char* Path;
        const char* Filter;
        const char* Written;
        ReportFormat Format;
    } cases[] = {
        {"/r/report", site::kJsonFilter, "/r/report.json", ReportFormat::Json},
        {"/r/report", site::kCsvFilter, "/r/report.csv", ReportFormat::Csv},
        {"/r/site-1.2", site::kJsonFilter, "/r/site-1.2.json", ReportFormat::Json},
        {"/r/notes.txt", site::kCsvFilter, "/r/notes.txt.csv", ReportFormat::Csv},
        {"/r/report.json", site::kCsvFilter, "/r/report.json", ReportFormat::Json},
        {"/r/REPORT.CSV", site::kJsonFilter, "/r/REPORT.CSV", ReportFormat::Csv},
        {"/r/report", "", "/r/report.csv", ReportFormat::Csv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Path) + " " + c.Filter);
        const site::ExportTarget target = site::ChooseExport(c.Path, c.Filter);
        EXPECT_EQ(c.Written, target.Path.toStdString());
        EXPECT_EQ(c.Format, target.Format);
        EXPECT_EQ(target.Path != c.Path, target.Extended);
    }
}

// CSV and JSON read back with the same fields, interface included; a camera its last command
// never started carries the model, product and version the table shows.
TEST_F(SiteGlanceTest, BothReportsCarryTheSameFieldsAndWhatTheTableShows) {
    window_->AddText("10.0.0.1\n");
    site::CameraModel& model = window_->Model();
    model.PostFound({"10.0.0.1", 80, "eth1"});
    model.Flush();
    model.Begin({0}, fleet::Action::Info);
    fleet::Record read;
    read.Camera = model.Camera(0);
    read.Phase = fleet::Stage::Done;
    read.Result = Outcome::Success;
    read.Model = "SimCam";
    read.Product = "SC-100";
    read.Build = "1.0.6";
    read.Version = "SC-100-1.0.6";
    read.Attempts = 1;
    model.Post(0, read);
    model.Flush();
    // The next update halted before it.
    model.Begin({0}, fleet::Action::Update);
    fleet::Record halted;
    halted.Camera = model.Camera(0);
    halted.Command = fleet::Action::Update;
    halted.Phase = fleet::Stage::Done;
    halted.Result = Outcome::Skipped;
    halted.Why = fleet::Reason::Halted;
    halted.Message = "Not started: halted after 1 failure";
    model.Post(0, halted);
    model.Flush();
    ASSERT_EQ("SimCam", Cell(0, site::kModel));

    QString error;
    const std::string csvPath = dir_.File("r.csv");
    const std::string jsonPath = dir_.File("r.json");
    ASSERT_TRUE(
        window_->ExportReport(QString::fromStdString(csvPath), site::ReportFormat::Csv, error))
        << error.toStdString();
    EXPECT_EQ("Report of 1 camera saved in " + csvPath + " (CSV)", Status());
    ASSERT_TRUE(
        window_->ExportReport(QString::fromStdString(jsonPath), site::ReportFormat::Json, error))
        << error.toStdString();
    const auto rows = clitest::ParseCsv(Slurp(csvPath));
    ASSERT_EQ(2u, rows.size());
    const nlohmann::json doc = nlohmann::json::parse(Slurp(jsonPath));
    ASSERT_EQ(1u, doc.size());
    std::set<std::string> jsonFields;
    for (const auto& [key, value] : doc[0].items()) jsonFields.insert(key);
    EXPECT_EQ(std::set<std::string>(rows[0].begin(), rows[0].end()), jsonFields);
    for (size_t k = 0; k < rows[0].size(); ++k) {
        SCOPED_TRACE(rows[0][k]);
        const nlohmann::json& value = doc[0][rows[0][k]];
        const std::string text = value.is_null()     ? ""
                                 : value.is_string() ? value.get<std::string>()
                                                     : value.dump();
        if (rows[0][k] != "seconds") {
            EXPECT_EQ(text, rows[1][k]);
        }
    }
    EXPECT_EQ("SimCam", doc[0]["model"]);
    EXPECT_EQ("SC-100", doc[0]["product"]);
    EXPECT_EQ("1.0.6", doc[0]["build"]);
    EXPECT_EQ("SC-100-1.0.6", doc[0]["version"]);
    EXPECT_EQ("eth1", doc[0]["interface"]);
    EXPECT_EQ("halted", doc[0]["reason"]);
}

// Every count the window says agrees with its noun, for one camera and for two.
TEST_F(SiteGlanceTest, CountsTakeTheNounThatAgrees) {
    const uint16_t closed = testsupport::FreePort();
    for (const int count : {1, 2}) {
        SCOPED_TRACE(count);
        const bool one = count == 1;
        window_->Model().Remove({0, 1});
        std::string hosts;
        for (int i = 0; i < count; ++i)
            hosts += "127.0.0." + std::to_string(i + 1) + ":" + std::to_string(closed) + "\n";
        window_->AddText(QString::fromStdString(hosts));
        EXPECT_EQ(one ? "Added 1 camera" : "Added 2 cameras", Status());

        questions_.clear();
        window_->FactoryReset();
        ASSERT_EQ(1u, questions_.size());
        EXPECT_EQ(one ? "Reset 1 camera to its factory settings? Its settings are lost."
                      : "Reset 2 cameras to their factory settings? Their settings are lost.",
                  questions_[0]);

        QSettings settings(QString::fromStdString(dir_.File("dialog.conf")), QSettings::IniFormat);
        EXPECT_EQ(one ? "Update 1 camera" : "Update 2 cameras",
                  site::UpdateDialog(settings, count).windowTitle().toStdString());

        // Nothing listens there: the cameras fail at once.
        window_->ReadInfo();
        EXPECT_EQ(one ? "Reading 1 camera..." : "Reading 2 cameras...", Status());
        ASSERT_TRUE(WaitIdle(15000));
        EXPECT_EQ(std::to_string(count) + " failed", Status());

        QString error;
        const std::string path = dir_.File("counted.csv");
        ASSERT_TRUE(window_->ExportReport(QString::fromStdString(path), error));
        EXPECT_EQ(std::string("Report of ") + (one ? "1 camera" : "2 cameras") + " saved in " +
                      path + " (CSV)",
                  Status());
    }
}

// The dialog offers as many cameras at once as the command line takes, and a settings file
// asking for more gets that many.
TEST_F(SiteGlanceTest, CamerasAtOnceGoAsFarAsTheCommandLinesJobs) {
    QSettings settings(QString::fromStdString(dir_.File("jobs.conf")), QSettings::IniFormat);
    site::UpdateChoices many;
    many.Jobs = fleet::kMaxJobs + 500;
    site::SaveChoices(settings, many);
    site::UpdateDialog dialog(settings, 3);
    QSpinBox* jobs = nullptr;
    for (QSpinBox* spin : dialog.findChildren<QSpinBox*>()) {
        if (spin->accessibleName() == "Cameras at once") jobs = spin;
    }
    ASSERT_NE(nullptr, jobs);
    EXPECT_EQ(1024, jobs->maximum());
    EXPECT_EQ(fleet::kMaxJobs, dialog.Choices().Jobs);
    EXPECT_EQ(fleet::kMaxJobs, site::LoadChoices(settings).Jobs);
}

}  // namespace
