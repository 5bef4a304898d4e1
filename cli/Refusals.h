#pragma once
// The command line's words for a refused account: the window's message stays as it is, and the
// command line adds what a 401 means and whose account it was (workers/Report, shared with the
// site window).
#include "workers/Report.h"

namespace cli {

using report::Explained;
using report::FailureMessage;

}  // namespace cli
