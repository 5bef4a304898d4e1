// tarnwick-site: reads the settings, opens the site window and runs until it is closed.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "platform/Settings.h"
#include "site/SiteWindow.h"

int main(int argc, char** argv) {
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
    QApplication application(argc, argv);
    QApplication::setApplicationName("tarnwick-site");
    QApplication::setOrganizationName("tarnwick");
    QApplication::setDesktopFileName("tarnwick-site");
    site::SiteWindow window;
    window.show();
    return QApplication::exec();
}
