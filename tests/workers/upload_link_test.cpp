// An upload over a thin link: the tool's namespace and the camera's joined by a veth pair whose
// tool side sends at 1 Mbit/s (tc tbf), far slower than the kernel takes the package. The job
// must count only what the camera took, and await the answer from the camera's last
// acknowledgement, not from the moment the last byte was handed to the kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/Child.h"
#include "support/Netns.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace {

using testsupport::Child;
using Steady = std::chrono::steady_clock;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch())
        .count();
}

// Bytes the camera's side of the connection to port has received so far (ss), -1 when none is
// seen.
long long CameraReceived(const std::string& ns, const std::string& port) {
    const std::string command =
        "ip netns exec " + ns + " ss -tinH state established '( sport = :" + port + " )' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char chunk[512];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
    const size_t at = text.find("bytes_received:");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + 15);
}

struct Sample {
    long long Ms;
    long long Value;
    long long SeenMs = 0;  // a look at the camera: when ss had answered (a slow machine's ss
                           // may see the connection that follows the upload's)
};

TEST(UploadLink, ProgressFollowsWhatTheCameraTookOverAOneMegabitLink) {
    const std::string skip = testsupport::NamespaceSkipReason();
    if (!skip.empty()) GTEST_SKIP() << skip;
    if (std::system("tc -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "tc (iproute2) is not installed";
    if (std::system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss (iproute2) is not installed";

    testsupport::TempDir dir("tw-link");
    std::string bytes(2 * 1024 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 % 251);
    const std::string package = dir.Write("package.pck", bytes);

    testsupport::Namespaces net("twlink");
    const std::string tool = net.Add("tool");
    const std::string cam = net.Add("cam");
    std::string toolIf;
    net.Link(tool, "10.215.0.1/24", cam, "10.215.0.2/24", &toolIf);
    ASSERT_EQ("", net.Error());
    Child shape({"ip", "netns", "exec", tool, "tc", "qdisc", "add", "dev", toolIf, "root", "tbf",
                 "rate", "1mbit", "burst", "32kbit", "latency", "400ms"});
    ASSERT_EQ(0, shape.Wait(10000)) << shape.Error();

    Child::Options env;
    env.Environment = {"TARNWICK_CAM_MAKER_USER=maker", "TARNWICK_CAM_MAKER_PASSWORD=link-secret",
                       "TARNWICK_PROBE_MAKER_USER=maker",
                       "TARNWICK_PROBE_MAKER_PASSWORD=link-secret"};
    env.Unset = {"http_proxy", "HTTP_PROXY"};
    // Declared after the namespaces, so killed before they are removed.
    Child camera({"ip", "netns", "exec", cam, testsupport::SimCameraProgram(), "--bind", "0.0.0.0",
                  "--no-discovery", "--http-port", "0", "--finish-script", "1,0"},
                 env);
    ASSERT_TRUE(camera.WaitForOutput("\n", 5000)) << camera.Error();
    const std::string& banner = camera.Output();
    const size_t at = banner.find("http=");
    ASSERT_NE(std::string::npos, at) << banner;
    const std::string port = banner.substr(at + 5, banner.find_first_of(" \n", at) - at - 5);

    Child probe({"ip", "netns", "exec", tool, UPLOAD_PROBE, "10.215.0.2:" + port, package}, env);
    ASSERT_TRUE(probe.Started());

    std::vector<Sample> reports;
    std::vector<Sample> looks;
    std::string result;
    long long delivered = 0;
    const long long start = NowMs();
    long long lastLook = 0;
    while (result.empty() && NowMs() - start < 90000) {
        const std::string line = probe.ReadLine(50);
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "sent") {
            Sample s{};
            in >> s.Ms >> s.Value;
            reports.push_back(s);
        } else if (word == "delivered") {
            in >> delivered;
        } else if (word == "result") {
            result = line;
        }
        if (NowMs() - lastLook >= 200) {
            lastLook = NowMs();
            const long long received = CameraReceived(cam, port);
            if (received >= 0) looks.push_back({lastLook, received, NowMs()});
        }
    }
    EXPECT_EQ(0, probe.Wait(10000)) << probe.Output() << probe.Error();
    ASSERT_EQ(0u, result.rfind("result 1 ", 0)) << result << "\n" << probe.Error();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(static_cast<long long>(bytes.size()), reports.back().Value);
    EXPECT_GT(delivered, 0);
    ASSERT_FALSE(looks.empty()) << "the camera's connection was never seen";

    // At each look at the camera, what the tool had reported by then must not be ahead of what
    // the camera had received by more than what can be under way on such a link.
    constexpr long long kInFlight = 128 * 1024;
    std::string table = "  s    tool bytes  camera bytes\n";
    long long nextRow = 0;
    size_t t = 0;
    for (const Sample& c : looks) {
        // After that the camera's connections are the polls'.
        if (c.SeenMs > delivered) break;
        while (t < reports.size() && reports[t].Ms <= c.Ms) ++t;
        const long long reported = t > 0 ? reports[t - 1].Value : 0;
        EXPECT_LE(reported, c.Value + kInFlight) << "at " << (c.Ms - start) << " ms";
        if (c.Ms - start >= nextRow) {
            nextRow += 1000;
            char row[80];
            std::snprintf(row, sizeof row, "%5.1f %12lld %13lld\n", (c.Ms - start) / 1000.0,
                          reported, c.Value);
            table += row;
        }
    }
    std::printf("%s", table.c_str());
    // The link takes about 17 s for the package: the answer must have been awaited from the
    // camera's last acknowledgement, not given up 5 s after the kernel had taken the bytes.
    EXPECT_GT(delivered - start, 10000) << table;
}

}  // namespace
