// A real broadcast search between two network namespaces joined by a veth pair: the tool's side
// (10.213.0.1) and a simulated camera's side (10.213.0.2). Nothing leaves the two namespaces.
#include <gtest/gtest.h>

#include <string>

#include "support/Child.h"
#include "support/Netns.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;

TEST(FinderNamespaces, FindsTheCameraByBroadcast) {
    const std::string skip = testsupport::NamespaceSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;

    testsupport::Namespaces net("twfind");
    const std::string tool = net.Add("tool");
    const std::string camera = net.Add("cam");
    net.Link(tool, "10.213.0.1/24", camera, "10.213.0.2/24");
    net.Ip("-n " + tool + " route add default via 10.213.0.2");
    ASSERT_EQ("", net.Error());

    // Declared after the namespaces, so killed before they are removed.
    Child cam({"ip", "netns", "exec", camera, testsupport::SimCameraProgram(), "--bind", "0.0.0.0",
               "--camera-address", "10.213.0.2", "--http-port", "0"});
    ASSERT_TRUE(cam.Started());
    ASSERT_TRUE(cam.WaitForOutput("\n", 5000)) << cam.Error();
    const std::string& banner = cam.Output();
    const auto at = banner.find("http=");
    ASSERT_NE(std::string::npos, at) << banner;
    const std::string httpPort = banner.substr(at + 5, banner.find(' ', at) - at - 5);

    Child probe({"ip", "netns", "exec", tool, FINDER_PROBE});
    ASSERT_TRUE(probe.Started());
    EXPECT_TRUE(probe.WaitForOutput("done\n", 10000)) << probe.Error();
    EXPECT_EQ("found 10.213.0.2:" + httpPort + "\ndone\n", probe.Output());
    EXPECT_EQ(0, probe.Wait(5000));
}

}  // namespace
