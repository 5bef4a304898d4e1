// One camera under several names: names resolved (the system's resolver only for names its hosts
// file answers, or inside a namespace with no way out), duplicates marked by address and port, a
// failed lookup failing its own entry, lookups in parallel, and a bounded wait.
#include "workers/Resolve.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FakeClock.h"
#include "support/Netns.h"
#include "support/PrivateDns.h"
#include "support/TestSupport.h"

namespace {

using Endpoint = camera::Address;
using resolve::Resolved;

// "address", "=N" for a duplicate of entry N, or "!error", one per entry.
std::vector<std::string> Summary(const std::vector<Resolved>& resolved) {
    std::vector<std::string> out;
    for (const Resolved& r : resolved) {
        if (!r.Ok()) {
            EXPECT_TRUE(r.Address.empty());
            EXPECT_FALSE(r.DuplicateOf.has_value());
            out.push_back("!" + r.Error);
        } else if (r.DuplicateOf) {
            out.push_back("=" + std::to_string(*r.DuplicateOf));
        } else {
            out.push_back(r.Address);
        }
    }
    return out;
}

TEST(Resolve, OneCameraUnderSeveralNames) {
    const std::string noLocalhost = testsupport::LocalhostSkipReason();
    if (!noLocalhost.empty()) GTEST_SKIP() << noLocalhost;
    const std::vector<Endpoint> list = {
        {"localhost", 18951},        {"127.0.0.1", 18951}, {"127.1", 18951},
        {"127.0.0.1", 18952},        {"127.0.0.2", 18951}, {"0x7f.1", 18951},
        {"http://localhost", 18951}, {"localhost", 18952},
    };
    EXPECT_EQ(Summary(resolve::ResolveAll(list)),
              (std::vector<std::string>{"127.0.0.1", "=0", "=0", "127.0.0.1", "127.0.0.2", "=0",
                                        "=0", "=3"}));
    EXPECT_EQ(resolve::SameCameraMessage(list[0]), "Same camera as localhost:18951");
}

TEST(Resolve, AFailedLookupFailsItsEntryOnly) {
    std::mutex mu;
    std::vector<std::string> asked;
    resolve::Options options;
    options.Resolver = [&](const std::string& host, std::string& address, std::string& error) {
        {
            std::lock_guard<std::mutex> lock(mu);
            asked.push_back(host);
        }
        if (host == "x.invalid") {
            error = "Name or service not known";
            return false;
        }
        if (host == "quiet") return false;  // no message of its own
        if (host == "odd") {
            address = "not an address";
            return true;
        }
        address = host == "cam-a" || host == "cam-b" ? "10.0.0.5" : "10.0.0.6";
        return true;
    };
    const std::vector<Endpoint> list = {
        {"cam-a", 80}, {"x.invalid", 80}, {"cam-b", 80}, {"10.0.0.5", 80}, {"cam-a", 8080},
        {"cam-c", 80}, {"x.invalid", 80}, {"quiet", 80}, {"odd", 80},      {"cam-a", 80},
    };
    EXPECT_EQ(
        Summary(resolve::ResolveAll(list, options)),
        (std::vector<std::string>{"10.0.0.5", "!Name or service not known", "=0", "=0", "10.0.0.5",
                                  "10.0.0.6", "!Name or service not known", "!Name lookup failed",
                                  "!not an IPv4 address: not an address", "=0"}));
    // Each name once; dotted addresses never.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked,
              (std::vector<std::string>{"cam-a", "cam-b", "cam-c", "odd", "quiet", "x.invalid"}));
    EXPECT_TRUE(resolve::ResolveAll({}, options).empty());
}

TEST(Resolve, TheSystemResolversFailureAndAnswerWithNoWayOut) {
    // A private network namespace (no interface: a DNS query has nowhere to go) and a private
    // mount namespace whose hosts file names one camera.
    char hosts[] = "/tmp/tarnwick-hosts-XXXXXX";
    const int fd = mkstemp(hosts);
    ASSERT_GE(fd, 0);
    const std::string table = "127.0.0.9 cam.test\n";
    ASSERT_EQ(write(fd, table.data(), table.size()), static_cast<ssize_t>(table.size()));
    close(fd);
    std::atomic<bool> isolated{false};
    std::string refused;
    std::vector<Resolved> resolved;
    std::thread([&] {
        const auto failed = [&](const char* step) {
            refused = testsupport::NamespaceRefusal(step, errno);
        };
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return failed("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return failed("making / private");
        }
        if (mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return failed("bind-mounting /etc/hosts");
        }
        isolated = true;
        // The lookup threads start here, and so share this thread's namespaces.
        resolved = resolve::ResolveAll({{"cam.test", 80}, {"x.invalid", 80}, {"127.0.0.9", 80}});
    }).join();
    unlink(hosts);
    if (!isolated) {
        GTEST_SKIP() << "no private network and mount namespaces (" << refused << ")";
    }
    ASSERT_EQ(resolved.size(), 3u);
    EXPECT_EQ(resolved[0].Address, "127.0.0.9");
    EXPECT_FALSE(resolved[1].Ok());
    EXPECT_NE(resolved[1].Error, resolve::kTimedOut);
    EXPECT_EQ(resolved[2].DuplicateOf, 0u);
}

TEST(Resolve, LooksUpInParallelUpToItsBound) {
    for (const size_t parallel : {size_t{8}, size_t{2}}) {
        SCOPED_TRACE(parallel);
        std::mutex mu;
        std::condition_variable changed;
        int begun = 0;
        int running = 0;
        int most = 0;
        resolve::Options options;
        options.Parallel = parallel;
        // Each lookup waits (real time, at most 5 s) until as many as the bound have begun: at
        // once only if they run side by side.
        options.Resolver = [&](const std::string& host, std::string& address, std::string&) {
            std::unique_lock<std::mutex> lock(mu);
            ++begun;
            most = std::max(most, ++running);
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(5),
                             [&] { return begun >= static_cast<int>(parallel); });
            --running;
            address = "10.0.0." + host.substr(3);
            return true;
        };
        std::vector<Endpoint> list;
        for (int i = 1; i <= 8; ++i) list.push_back({"cam" + std::to_string(i), 80});
        const auto start = std::chrono::steady_clock::now();
        const auto resolved = resolve::ResolveAll(list, options);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        for (size_t i = 0; i < resolved.size(); ++i) {
            EXPECT_EQ(resolved[i].Address, "10.0.0." + std::to_string(i + 1));
        }
        EXPECT_EQ(most, static_cast<int>(parallel));
    }
}

TEST(Resolve, WaitsNoLongerThanItsTimeOrAStop) {
    // A lookup that hangs until the test lets it go, as one whose DNS server never answers.
    struct Gate {
        std::mutex mu;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> ended{0};
    };
    const auto gate = std::make_shared<Gate>();
    resolve::Options options;
    options.Resolver = [gate](const std::string& host, std::string& address, std::string&) {
        if (host == "hangs") {
            std::unique_lock<std::mutex> lock(gate->mu);
            gate->opened.wait(lock, [&] { return gate->open; });
            ++gate->ended;
        }
        address = "10.0.0.1";
        return true;
    };
    const std::vector<Endpoint> list = {{"quick", 80}, {"hangs", 80}, {"10.0.0.2", 80}};
    {
        // The whole timeout in fake time: the call ends in far less real time.
        testsupport::ScopedFakeClock clock;
        options.TimeoutMs = 60000;
        const uint32_t before = clock->TickCount();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Summary(resolve::ResolveAll(list, options)),
                  (std::vector<std::string>{"10.0.0.1", std::string("!") + resolve::kTimedOut,
                                            "10.0.0.2"}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_GE(clock->TickCount() - before, 60000u);
    }
    // A stop ends the wait at once, on the real clock and with a long timeout.
    options.TimeoutMs = 600000;
    StopSource stop;
    options.Stop = stop.Token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        Summary(resolve::ResolveAll(list, options)),
        (std::vector<std::string>{"10.0.0.1", std::string("!") + resolve::kStopped, "10.0.0.2"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    stopper.join();
    // The hanging lookups end once let go, on threads of their own.
    {
        std::lock_guard<std::mutex> lock(gate->mu);
        gate->open = true;
    }
    gate->opened.notify_all();
    for (int i = 0; i < 500 && gate->ended.load() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(gate->ended.load(), 2);
}

TEST(Resolve, AStopEndsTheWaitForANameServerThatStoppedAnswering) {
    // The system resolver asking a name server that answers each name once: the first list is
    // resolved, the second's lookup would hang about 10 s, until the stop.
    std::string skip;
    std::thread([&] {
        testsupport::OnceAnsweringDns dns(
            testsupport::OnceAnsweringDns::Table{{"a.tarnwick.test", "127.0.0.7"}});
        if (!dns.Error().empty()) {
            skip = dns.Error();
            return;
        }
        EXPECT_EQ(Summary(resolve::ResolveAll({{"a.tarnwick.test", 80}, {"127.0.0.7", 80}})),
                  (std::vector<std::string>{"127.0.0.7", "=0"}));
        EXPECT_EQ(dns.Queries("a.tarnwick.test"), 1);

        StopSource stop;
        resolve::Options options;
        options.Stop = stop.Token();
        std::chrono::steady_clock::time_point stoppedAt;
        std::thread stopper([&] {
            EXPECT_TRUE(dns.WaitForQueries("a.tarnwick.test", 2, 10000));
            stoppedAt = std::chrono::steady_clock::now();
            stop.RequestStop();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Summary(resolve::ResolveAll({{"a.tarnwick.test", 80}}, options)),
                  (std::vector<std::string>{std::string("!") + resolve::kStopped}));
        const auto end = std::chrono::steady_clock::now();
        stopper.join();
        const auto ms = [](std::chrono::steady_clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // Loose for a busy machine; the lookup itself would take 10 s.
        EXPECT_LT(ms(end - stoppedAt), 2500);
        EXPECT_LT(ms(end - start), 9000);
        std::printf("stop during a hung lookup: ResolveAll returned %lld ms after the stop\n",
                    static_cast<long long>(ms(end - stoppedAt)));
    }).join();
    if (!skip.empty()) GTEST_SKIP() << "no private name server (" << skip << ")";
}

}  // namespace
