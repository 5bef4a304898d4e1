// The window's camera commands against the simulated camera, in an offscreen window.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/Main.h"
#include "platform/Settings.h"
#include "support/FakePeer.h"
#include "support/Window.h"
#include "tools/simcam/SimCamera.h"

namespace {

// Each test gets its own window, aimed either at a simulated camera through StartCamera or at a
// bare port through Aim.
class CameraFormTest : public testsupport::WindowFixture {
  protected:
    void SetUp() override {
        platform::SetCurrentSettings(platform::Settings{});
        ASSERT_NO_FATAL_FAILURE(OpenWindow());
        Form1->HttpCgi.ProxyMode = 0;  // whatever the user's proxy setting on this machine
        Form1->Edit_Account->SetText("admin");
        Form1->Edit_Password->SetText("");
    }

    // Starts the simulated camera on a free loopback port and aims the window at it.
    simcam::SimCamera& StartCamera(simcam::Config config = {}) {
        // These two settings override whatever the caller passed. Port 0 lets the system pick a
        // free port, so HttpPort() is read only after Start().
        config.DiscoveryEnabled = false;
        config.HttpPort = 0;
        // A second call destroys the camera of the first, so a reference returned earlier must not
        // be used after it.
        camera_ = std::make_unique<simcam::SimCamera>(config);
        EXPECT_TRUE(camera_->Start());
        Aim(camera_->HttpPort());
        return *camera_;
    }
    void Aim(int port) { Form1->ComboBox_IP->SetText(testsupport::Loopback(port)); }

    // Null until StartCamera runs; the failure cases rely on this to tell whether there are
    // requests to count.
    std::unique_ptr<simcam::SimCamera> camera_;
};

TEST_F(CameraFormTest, CameraInfoShowsModelAndVersion) {
    simcam::SimCamera& camera = StartCamera();
    const std::string address = Form1->ComboBox_IP->Text();
    // A marker text: finding it unchanged after the click shows that success does not touch the
    // status bar.
    Form1->StatusBar1->SetSimpleText("previous");
    Form1->Button_GetCamInfo->Click();
    EXPECT_EQ(Form1->Label_CamInfo->Caption(), "Model: SimCam       Ver.:SC-100-1.0.6");
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "previous");
    EXPECT_EQ(Form1->ComboBox_IP->Text(), address);  // the port suffix stays in the box
    EXPECT_EQ(camera.GetStats().Heads.size(), 3u);
}

// A camera that keeps its connections open answers each read completely: no waiting for it.
TEST_F(CameraFormTest, CameraInfoFromACameraKeepingConnectionsOpen) {
    simcam::Config config;
    config.Http = simcam::HttpMode::KeepOpen;
    simcam::SimCamera& camera = StartCamera(config);
    auto start = std::chrono::steady_clock::now();
    Form1->Button_GetCamInfo->Click();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Form1->Label_CamInfo->Caption(), "Model: SimCam       Ver.:SC-100-1.0.6");
    EXPECT_EQ(camera.GetStats().Heads.size(), 3u);
    EXPECT_LT(seconds, 2.0);
}

// A value fits its 63-character field or is not taken: the status names the field that did not
// fit, rather than a bare failure.
TEST_F(CameraFormTest, CameraInfoNamesAValueTooLongForItsField) {
    // The lengths sit around the limit: 63 is shown in full and leaves the status alone, 64 is the
    // first to be rejected, and 1100 must fail the same way.
    const struct {
        std::string ProdNbr;
        const char* Status;
        std::string Line;
    } rows[] = {
        {std::string(63, 'N'), "previous",
         "Model: SimCam       Ver.:" + std::string(63, 'N') + "-1.0.6"},
        {std::string(64, 'N'), "Read Camera info Fail: ProdNbr too long", ""},
        {std::string(1100, 'N'), "Read Camera info Fail: ProdNbr too long", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.ProdNbr.size());
        simcam::Config config;
        config.Groups = {
            {"General", {{"Brand", "SimCam"}, {"ProdNbr", row.ProdNbr}, {"ProdBuild", "1.0.6"}}}};
        StartCamera(config);
        // Rows two and three expect the same message, so without this reset the third could pass
        // on text left by the second.
        Form1->StatusBar1->SetSimpleText("previous");
        Form1->Button_GetCamInfo->Click();
        EXPECT_EQ(Form1->StatusBar1->SimpleText(), row.Status);
        EXPECT_EQ(Form1->Label_CamInfo->Caption(), row.Line);
    }
}

enum class Failure {
    MissingParameter,
    WrongPassword,
    OverlongPassword,
    Refused,
    ShortBody,
    NoAccept
};

const char* Name(Failure f) {
    // Indexed by the enumerator's value, so the order must match Failure; an enumerator added
    // without a name here would read past the end.
    static const char* const names[] = {"MissingParameter", "WrongPassword", "OverlongPassword",
                                        "Refused",          "ShortBody",     "NoAccept"};
    return names[static_cast<int>(f)];
}
// GoogleTest finds this overload by argument type and prints the name instead of a bare value.
void PrintTo(Failure f, std::ostream* os) {
    *os << Name(f);
}

class CameraFormInfoFailure : public CameraFormTest,
                              public ::testing::WithParamInterface<Failure> {};

TEST_P(CameraFormInfoFailure, ShowsFailAndEmptyLine) {
    // Declared outside the switch so that the peer lives through the click below.
    std::unique_ptr<testsupport::FakePeer> silent;
    simcam::Config config;
    // Stays 0 for Refused and NoAccept, which start no camera and so skip the count.
    size_t heads = 0;  // requests the camera should have seen
    switch (GetParam()) {
        case Failure::MissingParameter:
            // ProdBuild is left out: the reads of the other two values succeed and the third
            // fails, hence three requests.
            config.Groups = {{"General", {{"Brand", "V1"}, {"ProdNbr", "V2"}}}};
            StartCamera(config);
            heads = 3;
            break;
        case Failure::WrongPassword:
            StartCamera();
            // The first refused read ends the command, so one request is seen instead of three.
            Form1->Edit_Password->SetText("wrong");
            heads = 1;
            break;
        case Failure::OverlongPassword:  // cut to the field, then too long to send
            StartCamera();
            Form1->Edit_Password->SetText(std::string(300, 'p'));
            heads = 1;
            break;
        case Failure::Refused:
            Aim(testsupport::FreePort());
            break;
        case Failure::ShortBody:  // the value cut short is not taken
            config.Http = simcam::HttpMode::ShortBody;
            StartCamera(config);
            heads = 1;
            break;
        case Failure::NoAccept:
            silent =
                std::make_unique<testsupport::FakePeer>(testsupport::FakePeer::Silent::FullBacklog);
            // Without a full backlog the connect could succeed, and the lower time limit below
            // would not hold.
            ASSERT_TRUE(silent->Full());
            Aim(silent->Port());
            break;
    }
    // Old text in the label proves that the command cleared it, not that it was empty all along.
    Form1->Label_CamInfo->SetCaption("old");
    auto start = std::chrono::steady_clock::now();
    Form1->Button_GetCamInfo->Click();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Read Camera info Fail");
    EXPECT_EQ(Form1->Label_CamInfo->Caption(), "");
    // Three connects of 5 s each would take 15 s, so going on after the first failure breaks this
    // limit.
    EXPECT_LT(seconds, 10.0);  // one failed read ends the command
    if (GetParam() == Failure::NoAccept) {
        EXPECT_GT(seconds, 4.5);  // the connect waited its 5 s
    }
    if (camera_) {
        std::vector<std::string> seen = camera_->GetStats().Heads;
        EXPECT_EQ(seen.size(), heads);
        // The size check above does not stop the test, so an empty list must be ruled out before
        // seen[0] is read.
        if (GetParam() == Failure::OverlongPassword && !seen.empty()) {
            EXPECT_EQ(seen[0].find("Authorization"), std::string::npos);
        }
    }
}

// The result becomes part of the test's name, so it must be unique and hold only letters, digits
// and underscores.
std::string FailureName(const ::testing::TestParamInfo<Failure>& info) {
    return Name(info.param);
}

// A new Failure value runs only once it is listed here too.
INSTANTIATE_TEST_SUITE_P(Camera, CameraFormInfoFailure,
                         ::testing::Values(Failure::MissingParameter, Failure::WrongPassword,
                                           Failure::OverlongPassword, Failure::Refused,
                                           Failure::ShortBody, Failure::NoAccept),
                         FailureName);

TEST_F(CameraFormTest, FactoryResetSendsOneRequest) {
    simcam::SimCamera& camera = StartCamera();
    Form1->Button_FactoryReset->Click();
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Factory Reset");
    // Waits for the camera to count the request before the snapshot is taken, as the click may
    // return earlier.
    EXPECT_TRUE(camera.WaitFor([](const simcam::Stats& s) { return s.ResetRequests >= 1; }, 2000));
    simcam::Stats stats = camera.GetStats();
    EXPECT_EQ(stats.ResetRequests, 1);
    // Stops the test here if the list is empty, since Heads[0] is read next.
    ASSERT_EQ(stats.Heads.size(), 1u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(stats.Heads[0].rfind("GET /cgi/admin/hardfactorydefault.cgi HTTP/1.1\r\n", 0), 0u);
}

TEST_F(CameraFormTest, FactoryResetReportsNothingMoreOnFailure) {
    Aim(testsupport::FreePort());
    Form1->Button_FactoryReset->Click();
    EXPECT_EQ(Form1->StatusBar1->SimpleText(), "Factory Reset");
}

// The update takes the address only and keeps the credentials it puts in itself.
TEST_F(CameraFormTest, AddressOnlyKeepsCredentials) {
    // Differs from the "admin" that SetUp put in the account box, so the checks can tell which of
    // the two is in use.
    strcpy(Form1->HttpCgi.UserName, "maker");
    Form1->ComboBox_IP->SetText("127.0.0.1:8081");
    Form1->TakeTarget(true);
    EXPECT_STREQ(Form1->HttpCgi.CameraHost, "127.0.0.1");
    EXPECT_EQ(Form1->HttpCgi.CameraPort, 8081);
    EXPECT_STREQ(Form1->HttpCgi.UserName, "maker");
    Form1->TakeTarget(false);
    EXPECT_STREQ(Form1->HttpCgi.UserName, "admin");
}

}  // namespace
