#pragma once
// Progress while cameras are worked on: on a terminal a live view, one line per camera redrawn
// in place; elsewhere one plain line per change of stage. Camera text is escaped in both.
#include <cstddef>
#include <string>
#include <vector>

#include "workers/Record.h"

namespace cli {

// One line for a change of stage or the outcome, for output that is not a terminal.
std::string PlainLine(const fleet::Record& record);
// One line of the live view, at most width columns.
std::string LiveLine(const fleet::Record& record, size_t width);

class LiveView {
  public:
    // What redraws the view in place of the last one for a terminal of width x height: a line
    // per camera, or when they do not fit those in flight and a count of the rest; above them
    // notice (what the run as a whole waits for), when not empty.
    std::string Frame(const std::vector<fleet::Record>& records, size_t width, size_t height,
                      const std::string& notice = {});

  private:
    size_t drawn_ = 0;  // lines the last frame left on the screen
};

// The terminal's size in columns and lines; 80 x 24 when it does not say.
size_t TerminalWidth(int fd);
size_t TerminalHeight(int fd);

}  // namespace cli
