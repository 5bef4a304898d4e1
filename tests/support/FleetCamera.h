#pragma once
// The simulated camera as the fleet tests start it: the accounts whose passwords the tests look
// for in what the programs print, any free web port, no discovery responder.
#include <string>
#include <vector>

#include "tools/simcam/Models.h"
#include "tools/simcam/SimCamera.h"

inline constexpr const char* kAdminPassword = "adm1n-secret";
inline constexpr const char* kMakerUser = "maker";
inline constexpr const char* kMakerPassword = "mak3r-secret";

inline simcam::Config FleetCameraConfig() {
    simcam::Config config;
    config.HttpPort = 0;
    config.DiscoveryEnabled = false;
    config.AdminPassword = kAdminPassword;
    config.MakerUser = kMakerUser;
    config.MakerPassword = kMakerPassword;
    return config;
}

// Fleet cameras of a mixed site, camera by camera from a fleet text
// ("SC-100@1.0.6*3,SC-200@2.1.0"); none for a malformed text.
inline std::vector<simcam::Config> MixedFleetConfigs(const std::string& text) {
    std::vector<simcam::ModelRun> runs;
    std::string error;
    if (!simcam::ParseModels(text, runs, error)) return {};
    return simcam::MixedFleet(FleetCameraConfig(), runs);
}
