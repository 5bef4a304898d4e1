// Program entry: reads the settings, then opens the window and runs until it is closed.
#include <cstdio>
#include <cstdlib>

#include "app/Main.h"
#include "dist/AppIcon.h"
#include "platform/Settings.h"

int main(int argc, char** argv) {
    platform::LoadSettings();
    if (const char* target = std::getenv("TARNWICK_DISCOVERY_TARGET")) {
        if (!ParseDiscoveryTarget(target, DiscoveryTarget)) {
            std::fprintf(stderr,
                         "tarnwick: warning: TARNWICK_DISCOVERY_TARGET is not a dotted "
                         "IPv4 address with an optional :port; "
                         "ignored\n");
        }
    }
    // Arguments are not used; only the program name reaches the application object.
    char name[] = "tarnwick";
    char* args[] = {argc > 0 ? argv[0] : name, nullptr};
    int count = 1;
    TApplication application(count, args);
    application.SetIcon(kAppIconPng, kAppIconPngSize);
    return RunProgram(application, [] { Application->CreateForm(Form1); });
}
