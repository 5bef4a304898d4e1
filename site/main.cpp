// tarnwick-site: reads the settings, opens the site window and runs until it is closed.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "platform/ProgramInfo.h"
#include "platform/RuntimeDir.h"
#include "platform/Settings.h"
#include "site/SiteWindow.h"

namespace {

constexpr const char* kHelp =
    "Usage: tarnwick-site [--help | --version]\n"
    "Opens the window that lists the cameras of a site and finds, reads, updates and resets\n"
    "many of them at once, as tarnwick-cli does.\n"
    "\n"
    "  --help     this text, without opening the window\n"
    "  --version  the program's version\n"
    "\n"
    "Environment: TARNWICK_DEFAULT_PASSWORD, TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD,\n"
    "TARNWICK_DISCOVERY_TARGET, http_proxy, XDG_CONFIG_HOME; see tarnwick-site(1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else, so that they need no display and never open the window.
    if (platform::AnswerHelpOrVersion(argc, argv, "tarnwick-site", TW_VERSION, kHelp)) return 0;
    // Without a display Qt would abort; say why and end as the one-camera window does.
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr,
                     "tarnwick-site: no display to open the window on (DISPLAY and "
                     "WAYLAND_DISPLAY are not set)\n");
        return 1;
    }
    platform::LoadSettings();
    platform::NameRuntimeDirectory();
    QApplication application(argc, argv);
    QApplication::setApplicationName("tarnwick-site");
    QApplication::setOrganizationName("tarnwick");
    QApplication::setDesktopFileName("tarnwick-site");
    site::SiteWindow window;
    window.show();
    return QApplication::exec();
}
