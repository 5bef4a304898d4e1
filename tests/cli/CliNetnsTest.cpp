// `tarnwick-cli discover` on a host with two network cards: the tool's namespace is joined to
// two camera namespaces by veth pairs, one simulated camera behind each. The broadcasts stay
// inside the test's own namespaces.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/Netns.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;

// The web port a tarnwick-cam prints on start.
std::string HttpPort(Child& cam) {
    if (!cam.WaitForOutput("\n", 5000)) return "";
    const std::string& banner = cam.Output();
    const size_t at = banner.find("http=");
    if (at == std::string::npos) return "";
    return banner.substr(at + 5, banner.find(' ', at) - at - 5);
}

TEST(CliNamespaces, DiscoverFindsEachCameraOnceWithItsInterfaceOrTarget) {
    const std::string skip = testsupport::NamespaceSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;

    testsupport::Namespaces net("twcli");
    const std::string tool = net.Add("tool");
    const std::string cam1 = net.Add("cam1");
    const std::string cam2 = net.Add("cam2");
    const std::string empty = net.Add("empty");  // a subnet without a camera
    const std::string bare = net.Add("bare");    // a host with loopback alone
    std::string if1;
    std::string if2;
    std::string if3;
    net.Link(tool, "10.214.1.1/24", cam1, "10.214.1.2/24", &if1);
    net.Link(tool, "10.214.2.1/24", cam2, "10.214.2.2/24", &if2);
    net.Link(tool, "10.214.3.1/24", empty, "10.214.3.2/24", &if3);
    ASSERT_EQ("", net.Error());

    Child::Options env;
    env.Environment = {"TARNWICK_DEFAULT_PASSWORD=ns-secret",
                       "TARNWICK_CAM_ADMIN_PASSWORD=ns-secret", "XDG_CONFIG_HOME=/nonexistent"};
    env.Unset = {"http_proxy", "HTTP_PROXY", "TARNWICK_DISCOVERY_TARGET"};
    // Declared after the namespaces, so killed before they are removed.
    Child camera1({"ip", "netns", "exec", cam1, testsupport::SimCameraProgram(), "--bind",
                   "0.0.0.0", "--camera-address", "10.214.1.2", "--http-port", "0"},
                  env);
    Child camera2({"ip", "netns", "exec", cam2, testsupport::SimCameraProgram(), "--bind",
                   "0.0.0.0", "--camera-address", "10.214.2.2", "--http-port", "0", "--param",
                   "General.ProdBuild=2.0.0"},
                  env);
    const std::string port1 = HttpPort(camera1);
    const std::string port2 = HttpPort(camera2);
    ASSERT_NE("", port1) << camera1.Error();
    ASSERT_NE("", port2) << camera2.Error();

    struct Expect {
        std::string Host, Port, Interface, Version;
    };
    const Expect first{"10.214.1.2", port1, if1, "SC-100-1.0.6"};
    const Expect second{"10.214.2.2", port2, if2, "SC-100-2.0.0"};
    const std::string noTarget =
        "--target ADDR[:PORT] reaches a camera on this machine or "
        "behind a router";
    // Where nothing answers, the search says where its broadcasts went; a --target (a camera's
    // own address, or a subnet's broadcast address) is sent to as given.
    const struct {
        std::string Where;
        std::vector<std::string> Args;
        std::vector<Expect> Found;
        std::string Says;
    } rows[] = {
        {tool, {"discover", "--info"}, {first, second}, ""},
        {tool, {"discover", "--interface", if2}, {second}, ""},
        {tool, {"discover", "--target", "10.214.2.2"}, {second}, ""},
        {tool,
         {"discover", "--target", "10.214.1.255", "--target", "10.214.2.2:62720"},
         {first, second},
         ""},
        {tool,
         {"discover", "--interface", if3},
         {},
         "no camera answered the broadcast through " + if3 + " (10.214.3.255); " + noTarget},
        {tool, {"discover", "--target", "10.214.3.2"}, {}, ""},
        {bare, {"discover"}, {}, "no up, broadcast-capable IPv4 interface to search"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Where + " " + row.Args.back());
        std::vector<std::string> args{"ip", "netns", "exec", row.Where, TW_CLI_PROGRAM};
        args.insert(args.end(), row.Args.begin(), row.Args.end());
        args.insert(args.end(), {"--format", "json", "--timeout", "5"});
        Child cli(args, env);
        ASSERT_EQ(row.Found.empty() ? 3 : 0, cli.Wait(20000)) << cli.Error();
        if (row.Says.empty()) {
            EXPECT_EQ(std::string::npos, cli.Error().find("--target")) << cli.Error();
        } else {
            EXPECT_NE(std::string::npos, cli.Error().find(row.Says)) << cli.Error();
            EXPECT_NE(std::string::npos, cli.Error().find(noTarget)) << cli.Error();
        }
        const nlohmann::json found = nlohmann::json::parse(cli.Output());
        ASSERT_EQ(row.Found.size(), found.size()) << cli.Output();
        // Replies from two cards may come in either order.
        for (const Expect& e : row.Found) {
            const auto hit = std::find_if(found.begin(), found.end(),
                                          [&](const auto& item) { return item["host"] == e.Host; });
            ASSERT_NE(found.end(), hit) << e.Host << "\n" << cli.Output();
            EXPECT_EQ(e.Port, std::to_string((*hit)["port"].template get<int>()));
            EXPECT_EQ(e.Interface, (*hit)["interface"]);
            if (row.Args.back() == "--info") {
                EXPECT_EQ(e.Version, (*hit)["version"]);
            }
        }
    }
}

}  // namespace
