#pragma once
// The package catalog: a YAML file naming the firmware package for each camera model, and from
// which of the model's versions (its ProdBuild) the package applies.
//
//   packages:
//     - product: SC-100          # the camera's ProdNbr; * and ? match any text / one character
//       file: sc100-1.5.0.pck    # relative to the catalog's folder
//       version: 1.5.0           # the ProdBuild the camera reports once it installed the file
//       from: "< 1.5.0"          # optional: only cameras whose ProdBuild is in this range
//       sha256: 9f86d0...        # optional: the file must have this hash
//
// The whole file is checked when it is read, before any camera is touched: every fault is named
// with the catalog's name and the line it is on. A catalog with any fault is not used at all.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "camera/Version.h"

namespace fleet {

class Catalog {
  public:
    struct Entry {
        std::string Product;         // a pattern: * any text, ? one character
        std::string File;            // as written
        std::filesystem::path Path;  // File resolved against the catalog's folder
        std::string Version;
        camera::VersionRange From;  // Any() when the entry has no "from"
        std::string Sha256;         // lower-case hex; empty when the entry has none
        int Line = 0;               // where the entry starts, from 1
    };

    // The largest catalog read, the most entries it may hold, and the most faults reported
    // (the rest counted).
    static constexpr size_t MaxBytes = 1 << 20;
    static constexpr size_t MaxEntries = 1000;
    static constexpr size_t MaxErrors = 50;

    // Reads and checks the catalog file, including each package file (it must be a readable,
    // non-empty regular file with the given hash). False when anything is wrong: Errors() then
    // says what, and the catalog holds no entry.
    bool Load(const std::filesystem::path& file);
    // The same from text, as though read from a file called name in folder.
    bool Parse(std::string_view text, const std::string& name, const std::filesystem::path& folder);

    const std::vector<std::string>& Errors() const { return errors_; }
    const std::vector<Entry>& Entries() const { return entries_; }

    // The entry that takes a camera of product at version forward: its pattern matches
    // product, its range holds version, and its version is after version. None when no entry
    // does (an entry never takes a camera back; at most one entry can match, as loading
    // refuses overlapping entries).
    const Entry* For(std::string_view product, std::string_view version) const;
    // True when the catalog has nothing newer for the camera and an entry for its product has
    // exactly its version (CompareVersions == 0): the camera is current.
    bool IsCurrent(std::string_view product, std::string_view version) const;
    // The steps that take the camera as far as the catalog goes: For(version), then For of that
    // entry's version, and so on. Every step is after the one before, so the path ends.
    std::vector<const Entry*> Path(std::string_view product, std::string_view version) const;

    // The runner's words for a camera the catalog has nothing for.
    static std::string NoPackage(std::string_view product, std::string_view version);

    // True when a product could match both patterns (* and ? as wildcards, all else literal).
    static bool PatternsIntersect(std::string_view a, std::string_view b);

  private:
    std::vector<Entry> entries_;
    std::vector<std::string> errors_;
};

}  // namespace fleet
