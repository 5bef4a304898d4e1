// Program entry: reads the settings, then opens the window and runs until it is closed.
#include <cstdio>
#include <cstdlib>

#include "app/Main.h"
#include "dist/AppIcon.h"
#include "platform/ProgramInfo.h"
#include "platform/Settings.h"

namespace {

constexpr const char* kHelp =
    "Usage: tarnwick [--help | --version]\n"
    "Opens the window from which the network cameras of the local segment are found, read,\n"
    "reset to their factory settings and sent firmware packages. Other arguments are ignored.\n"
    "\n"
    "  --help     this text, without opening the window\n"
    "  --version  the program's version\n"
    "\n"
    "Environment: TARNWICK_DEFAULT_PASSWORD, TARNWICK_MAKER_USER, TARNWICK_MAKER_PASSWORD,\n"
    "TARNWICK_DISCOVERY_TARGET, http_proxy, XDG_CONFIG_HOME; see tarnwick(1).\n";

}  // namespace

int main(int argc, char** argv) {
    // Answered before anything else, so that they need no display and never open the window.
    if (platform::AnswerHelpOrVersion(argc, argv, "tarnwick", TW_VERSION, kHelp)) return 0;
    platform::LoadSettings();
    if (const char* target = std::getenv("TARNWICK_DISCOVERY_TARGET")) {
        if (!ParseDiscoveryTarget(target, DiscoveryTarget)) {
            std::fprintf(stderr,
                         "tarnwick: warning: TARNWICK_DISCOVERY_TARGET is not a dotted "
                         "IPv4 address with an optional :port; "
                         "ignored\n");
        }
    }
    // Other arguments are not used; only the program name reaches the application object.
    char name[] = "tarnwick";
    char* args[] = {argc > 0 ? argv[0] : name, nullptr};
    int count = 1;
    TApplication application(count, args);
    application.SetIcon(kAppIconPng, kAppIconPngSize);
    return RunProgram(application, [] { Application->CreateForm(Form1); });
}
