#pragma once
// Which cameras a command works on, and how it reaches them (credentials, proxy).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "camera/KnownCameras.h"
#include "cli/Options.h"
#include "workers/Fleet.h"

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
std::vector<fleet::Target> Targets(const Common& common);

// Reads the credentials and the proxy into options, as the window does, and how credentials go.
void Prepare(const Common& common, fleet::Options& options);

// How https cameras among targets are trusted, into options.Tls: the CA file or the pinned
// fingerprint, else the known cameras at KnownCameras::DefaultPath (missing folders made 0700),
// which the returned object holds for the run; null when none is needed.
std::unique_ptr<camera::KnownCameras> PrepareTls(const Common& common,
                                                 const std::vector<fleet::Target>& targets,
                                                 fleet::Options& options);

}  // namespace cli
