/*
 * Chooses a per-user directory under the temporary folder, creates it if needed, and puts it in
 * the environment only after its type, owner and mode have been checked.
 */
#include "platform/RuntimeDir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform {

void NameRuntimeDirectory() {
    const char* current = std::getenv("XDG_RUNTIME_DIR");
    if (current != nullptr && current[0] != '\0') return;
    // Qt's temporary folder: TMPDIR when it is an absolute path, else /tmp.
    const char* temp = std::getenv("TMPDIR");
    std::string dir = temp != nullptr && temp[0] == '/' ? temp : "/tmp";
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const uid_t uid = geteuid();
    const passwd* user = getpwuid(uid);
    dir += "/runtime-";
    dir += user != nullptr ? std::string(user->pw_name) : std::to_string(uid);
    // An existing entry is no failure here; the checks below decide about it.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link to a directory is refused too.
    if (lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid ||
        (info.st_mode & 0777) != 0700) {
        return;
    }
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 0);
}

}  // namespace platform
