#pragma once
// An X server of the test's own (Xvfb) on a free display. It listens on the abstract socket alone
// (no file in /tmp/.X11-unix, no lock file), where clients look first, so nothing is left in /tmp
// however it ends. It ends by SIGTERM, which closes every connection at once (the display is
// gone for its clients); only a server that does not end so is killed, and a socket and lock of
// its display, should it have made them, go with it.
#include <string>

#include "support/Child.h"

namespace testsupport {

class XServer {
  public:
    // Starts Xvfb with one screen of size ("1024x768x24") and waits for its display number.
    explicit XServer(const std::string& size = "1024x768x24");
    ~XServer() { Stop(); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The display's number ("3"); empty when the server did not start.
    const std::string& Number() const { return number_; }
    const std::string& Error() const { return server_.Error(); }
    // Ends the server now (the display goes away for its clients).
    void Stop();

  private:
    Child server_;
    std::string number_;
};

}  // namespace testsupport
