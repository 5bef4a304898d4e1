#pragma once
// The simulated camera as the fleet tests start it: the accounts whose passwords the tests look
// for in what the programs print, any free web port, no discovery responder.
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
