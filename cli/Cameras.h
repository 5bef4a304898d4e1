#pragma once
// Which cameras a command works on, and where its passwords come from.
#include <string>
#include <string_view>
#include <vector>

#include "cli/Options.h"
#include "workers/Target.h"

namespace cli {

// The cameras of a hosts file: one a line; '#' starts a comment line, blank lines are skipped.
// "-" reads standard input. A line that names no camera is a UsageError naming the file and
// line; so is a file that is no regular file or too large.
std::vector<fleet::Target> ReadHostsFile(const std::string& path);

// An address as a message names it: escaped for a terminal, a password masked, cut to 80
// characters ("..." at the end when cut).
std::string EntryText(std::string_view text);

// The cameras named, those of the hosts file and those discovery finds, each name once, in that
// order (different names of one camera are told apart later, by their addresses).
std::vector<fleet::Target> Targets(const Common& common, const std::string& hostsFile);

// Where the command line's passwords come from: the admin's from standard input with
// --password-stdin, else the settings (TARNWICK_DEFAULT_PASSWORD or the settings file), as the
// maker account's.
plan::Passwords Passwords(const plan::Choices& choices);

}  // namespace cli
