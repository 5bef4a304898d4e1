#pragma once
// The three settings, read once at start. They are secrets: never print or log their values.
#include <optional>
#include <string>
#include <string_view>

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

// What the text of a settings file sets: a key given there has a value, possibly empty.
struct SettingsFile {
    std::optional<std::string> DefaultPassword;
    std::optional<std::string> MakerUser;
    std::optional<std::string> MakerPassword;
};

// Parses the text of a settings file (format: see Settings.cpp). Returns 0 with out holding the
// keys the text sets, or the 1-based number of the first line that is none of key=value,
// [section], comment or blank (out then holds the keys before it, not to be used). Each value is
// an unchanged piece of text. Nothing is printed.
int ParseSettingsText(std::string_view text, SettingsFile& out);

// The settings read at program start (empty until LoadSettings runs).
const Settings& CurrentSettings();
void LoadSettings();
// Tests only: replace the current settings.
void SetCurrentSettings(const Settings& settings);

}  // namespace platform
