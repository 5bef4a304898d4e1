#pragma once
// The three settings, read once at start. They are secrets: never print or log their values.
#include <string>

namespace platform {

struct Settings {
    std::string DefaultPassword;
    std::string MakerUser;
    std::string MakerPassword;
};

// Reads the settings: each from its environment variable when set (TARNWICK_DEFAULT_PASSWORD,
// TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD), else from the INI file
// $XDG_CONFIG_HOME/tarnwick/tarnwick.conf (default ~/.config/tarnwick/tarnwick.conf).
// Absent means empty. Warnings go to stderr and never hold a value.
Settings ReadSettings();

// The settings read at program start (empty until LoadSettings runs).
const Settings& CurrentSettings();
void LoadSettings();
// Tests only: replace the current settings.
void SetCurrentSettings(const Settings& settings);

}  // namespace platform
