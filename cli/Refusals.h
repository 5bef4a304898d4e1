#pragma once
// The command line's words for a refused account: the window's message stays as it is, and the
// command line adds what a 401 means and whose account it was.
#include <string>
#include <vector>

#include "workers/Fleet.h"

namespace cli {

// The record's message, and for a failure the camera answered with 401 ": wrong user or
// password (HTTP 401) for admin" (the admin account under its usual name), "... for the admin
// account NAME" or "... for the maker account NAME". Never a password.
std::string FailureMessage(const fleet::Record& record);

// The records with FailureMessage as their message, for every view and report.
fleet::Record Explained(fleet::Record record);
std::vector<fleet::Record> Explained(std::vector<fleet::Record> records);

}  // namespace cli
