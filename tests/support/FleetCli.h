#pragma once
// tarnwick-cli as the fleet tests run it: a child with the fleet cameras' accounts
// (FleetCamera.h), its settings and known cameras in the test's folder, no proxy and no
// discovery target of the test's environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Child.h"
#include "support/FleetCamera.h"

namespace testsupport {

struct CliRun {
    int Status = -1;
    std::string Out;
    std::string Err;
};

// Runs program with args (without the program) and waits up to waitMs for it; its settings
// folder is config (XDG_CONFIG_HOME), its state (known_cameras) under state (XDG_STATE_HOME).
inline CliRun RunCliWithFleetAccounts(const std::string& program, std::vector<std::string> args,
                                      const std::string& config, const std::string& state,
                                      int waitMs = 60000) {
    args.insert(args.begin(), program);
    Child::Options options;
    options.Environment = {"XDG_CONFIG_HOME=" + config, "XDG_STATE_HOME=" + state,
                           std::string("TARNWICK_DEFAULT_PASSWORD=") + kAdminPassword,
                           std::string("TARNWICK_MAKER_USER=") + kMakerUser,
                           std::string("TARNWICK_MAKER_PASSWORD=") + kMakerPassword};
    options.Unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                     "TARNWICK_DISCOVERY_TARGET"};
    Child child(args, options);
    EXPECT_TRUE(child.Started());
    if (!child.Started()) return {};
    const int status = child.Wait(waitMs);
    return CliRun{status, child.Output(), child.Error()};
}

}  // namespace testsupport
