// Runs one camera search from an offscreen window aimed at the default broadcast destination and
// prints "found <address>" for each camera listed, then "done". Used by the namespace test.
#include <cstdio>
#include <cstdlib>

#include "app/Main.h"
#include "app/ThreadFinder.h"
#include "support/TestSupport.h"
#include "support/Window.h"

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    testsupport::ProgramWindow window;
    window.Open();
    TThreadFinder* finder = Form1->Finder;
    finder->StartSearch();
    const bool ended = testsupport::ProcessEventsUntil([&] { return finder->Idle.load(); }, 10000);
    for (int i = 0; i < Form1->ComboBox_IP->Items->Count(); ++i) {
        std::printf("found %s\n", Form1->ComboBox_IP->Items->Strings(i).c_str());
    }
    std::printf("%s\n", ended ? "done" : "search did not end");
    std::fflush(stdout);
    window.Close();
    return ended ? 0 : 1;
}
