#pragma once
// A site as a file: the cameras of the window's list, each with what it takes to be reached again
// (host, port, scheme, the interface it was found on), and the window's choices that belong to
// the site. JSON with a format name and a version. Never a password: a camera is named by its
// address alone. Without Qt, so that the reader can be fuzzed on its own.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workers/Target.h"

namespace site {

// The version written; a file of another is refused rather than half read.
inline constexpr int kSiteFileVersion = 1;
// A site of 10 000 cameras is well under 1 MiB.
inline constexpr uint64_t kMaxSiteFile = 4u << 20;
// The longest filter or discovery target kept: what a line edit holds at most.
inline constexpr size_t kMaxSiteText = 32767;
// The longest interface name the system gives (IFNAMSIZ less its terminating zero).
inline constexpr size_t kMaxInterfaceName = 15;

struct SiteContents {
    std::vector<fleet::Target> Cameras;
    std::string Filter;           // the filter box's text
    std::string DiscoveryTarget;  // where Find asks; empty: broadcast
};

// What reading a site found.
struct SiteRead {
    SiteContents Site;
    // Why the text is no site file, as it ends "the site file PATH is ..." ("not JSON (...)");
    // nothing is taken then. Empty when it was read.
    std::string Error;
    // What was left out of a site that was read, each with why ("camera 3: the port must be
    // ..."); everything else was taken.
    std::vector<std::string> Problems;
};

// The file's text: indented JSON, cameras in the order given, newline ended.
std::string SiteText(const SiteContents& site);

// Reads a site file's text. A camera entry is taken only when it holds the address rule of the
// hosts file (fleet::ParseTarget) with no field a site file does not have; an entry refused, a
// camera listed twice or an unknown field is named in Problems.
SiteRead ParseSite(std::string_view text);

// The site file at path: a regular file of at most kMaxSiteFile bytes, opened without waiting.
// Error names the file; Problems are as ParseSite's.
SiteRead ReadSiteFile(const std::string& path);

}  // namespace site
