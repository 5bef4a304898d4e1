// tarnwick-site: reads the settings, opens the site window and runs until it is closed.
#include <QApplication>
#include <cstdio>

#include "platform/Settings.h"
#include "site/SiteWindow.h"

int main(int argc, char** argv) {
    platform::LoadSettings();
    QApplication application(argc, argv);
    QApplication::setApplicationName("tarnwick-site");
    QApplication::setOrganizationName("tarnwick");
    QApplication::setDesktopFileName("tarnwick-site");
    site::SiteWindow window;
    window.show();
    return QApplication::exec();
}
