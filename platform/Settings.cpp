// The three settings: DefaultPassword (the initial text of the password box), MakerUser and
// MakerPassword (the maker account that firmware uploads authenticate with). None has a built-in
// value; an absent setting is empty. They are read once at program start.
//
// Each is taken from its environment variable when that is set, even to an empty value:
//   TARNWICK_DEFAULT_PASSWORD, TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD
// and otherwise from the settings file
//   $XDG_CONFIG_HOME/tarnwick/tarnwick.conf   (XDG_CONFIG_HOME defaults to ~/.config)
//
// The file is INI-style text, one key=value per line:
//
//   ; the maker account used for firmware updates
//   [Tarnwick]
//   MakerUser=someuser
//   MakerPassword=somepassword
//   DefaultPassword=
//
// - The keys may stand at the top of the file or under a [Tarnwick] section; keys under any other
//   section are ignored, and so are unknown keys. Key and section names ignore case.
// - Blank lines and lines starting with ';' or '#' are comments. There are no comments at the
//   end of a line: ';' and '#' are part of a value.
// - White space around keys and values is dropped; a value in double quotes keeps it (the quotes
//   are removed). A key given twice takes its last value.
// - The file holds secrets: it must be readable by its owner only (chmod 600). When it holds a
//   password and can be read by group or others, its passwords are ignored with a warning, as
//   ssh does with its keys. MakerUser is still taken from it.
// - A missing file is not an error. A file that cannot be read, is not a regular file, is larger
//   than 64 KiB or has a line that is none of the above is ignored as a whole with one warning.
// Warnings go to stderr and name the file and the line, never a value.
#include "platform/Settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {
namespace {

constexpr std::size_t MaxFileSize = 64 * 1024;

struct Entry {
    const char* environment;
    const char* key;
    std::string Settings::*field;
    std::optional<std::string> SettingsFile::*fileField;
    bool password;
};

constexpr Entry Entries[] = {
    {"TARNWICK_DEFAULT_PASSWORD", "DefaultPassword", &Settings::DefaultPassword,
     &SettingsFile::DefaultPassword, true},
    {"TARNWICK_MAKER_USER", "MakerUser", &Settings::MakerUser, &SettingsFile::MakerUser, false},
    {"TARNWICK_MAKER_PASSWORD", "MakerPassword", &Settings::MakerPassword,
     &SettingsFile::MakerPassword, true},
};
constexpr int EntryCount = sizeof Entries / sizeof Entries[0];

Settings& Current() {
    static Settings settings;
    return settings;
}

void Warn(const std::string& path, const char* what) {
    std::fprintf(stderr, "tarnwick: warning: settings file %s: %s\n", path.c_str(), what);
}

std::string ConfigPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg != nullptr && xdg[0] == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || home[0] == '\0') {
            passwd pw{};
            passwd* found = nullptr;
            char buffer[4096];
            if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
                return std::string();
            }
            home = found->pw_dir;
        }
        base = std::string(home) + "/.config";
    }
    return base + "/tarnwick/tarnwick.conf";
}

std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

struct FileSettings {
    SettingsFile values;
    bool groupOrOtherReadable = false;
};

}  // namespace

int ParseSettingsText(std::string_view text, SettingsFile& out) {
    out = SettingsFile{};
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // UTF-8 byte order mark
    bool accepting = true;  // top level, or under [Tarnwick]
    int lineNumber = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        ++lineNumber;
        if (line.find('\0') != std::string_view::npos) return lineNumber;
        line = Trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return lineNumber;
            accepting = EqualNoCase(Trim(line.substr(1, line.size() - 2)), "Tarnwick");
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return lineNumber;
        const std::string_view key = Trim(line.substr(0, equals));
        std::string_view value = Trim(line.substr(equals + 1));
        if (key.empty()) return lineNumber;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (!accepting) continue;
        for (const Entry& entry : Entries) {
            if (EqualNoCase(key, entry.key)) out.*entry.fileField = std::string(value);
        }
    }
    return 0;
}

namespace {

// Reads the file into out. False, with one warning unless the file is simply missing, when it
// gives nothing.
bool ReadFile(const std::string& path, FileSettings& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            Warn(path,
                 (std::string("cannot be read (") + std::strerror(errno) + "); ignored").c_str());
        }
        return false;
    }
    struct stat st {};
    std::string text;
    const char* problem = nullptr;
    if (fstat(fd, &st) != 0) {
        problem = "cannot be read; ignored";
    } else if (!S_ISREG(st.st_mode)) {
        problem = "is not a regular file; ignored";
    } else if (static_cast<std::size_t>(st.st_size) > MaxFileSize) {
        problem = "is larger than 64 KiB; ignored";
    } else {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                problem = "cannot be read; ignored";
                break;
            }
            if (n == 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (text.size() > MaxFileSize) {
                problem = "is larger than 64 KiB; ignored";
                break;
            }
        }
    }
    close(fd);
    if (problem != nullptr) {
        Warn(path, problem);
        return false;
    }
    FileSettings parsed;
    if (const int bad = ParseSettingsText(text, parsed.values); bad != 0) {
        char what[160];
        std::snprintf(what, sizeof what,
                      "line %d is not a key=value line, a [section] or a comment; the file is "
                      "ignored",
                      bad);
        Warn(path, what);
        return false;
    }
    parsed.groupOrOtherReadable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    out = std::move(parsed);
    return true;
}

}  // namespace

Settings ReadSettings() {
    Settings settings;
    bool fromEnvironment[EntryCount] = {};
    bool allFromEnvironment = true;
    for (int i = 0; i < EntryCount; ++i) {
        if (const char* value = std::getenv(Entries[i].environment)) {
            settings.*Entries[i].field = value;
            fromEnvironment[i] = true;
        } else {
            allFromEnvironment = false;
        }
    }
    if (allFromEnvironment) return settings;

    const std::string path = ConfigPath();
    if (path.empty()) return settings;
    FileSettings file;
    if (!ReadFile(path, file)) return settings;

    bool holdsPassword = false;
    for (const Entry& entry : Entries) {
        const std::optional<std::string>& value = file.values.*entry.fileField;
        if (entry.password && value && !value->empty()) holdsPassword = true;
    }
    const bool ignorePasswords = holdsPassword && file.groupOrOtherReadable;
    if (ignorePasswords) {
        const std::string what =
            "holds a password but can be read by group or others; its passwords are ignored "
            "(restrict it with: chmod 600 " +
            path + ")";
        Warn(path, what.c_str());
    }
    for (int i = 0; i < EntryCount; ++i) {
        const std::optional<std::string>& value = file.values.*Entries[i].fileField;
        if (fromEnvironment[i] || !value) continue;
        if (Entries[i].password && ignorePasswords) continue;
        settings.*Entries[i].field = *value;
    }
    return settings;
}

const Settings& CurrentSettings() {
    return Current();
}

void LoadSettings() {
    Current() = ReadSettings();
}

void SetCurrentSettings(const Settings& settings) {
    Current() = settings;
}

}  // namespace platform
