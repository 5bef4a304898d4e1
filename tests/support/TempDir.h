#pragma once
// A folder of the test's own under the system's temporary folder, removed with everything in it
// when the object goes, or when the test process is interrupted (support/Interrupt.h).
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/Interrupt.h"

namespace testsupport {

class TempDir {
  public:
    // Creates <temporary folder>/<prefix>-XXXXXX, readable by its owner only.
    explicit TempDir(const std::string& prefix = "tw-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // False when the folder could not be made.
    bool Valid() const { return !path_.empty(); }
    const std::filesystem::path& Path() const { return path_; }
    // The full name of name inside the folder (nothing is created).
    std::string File(const std::string& name) const { return (path_ / name).string(); }
    // Writes content into the file name; returns its full name.
    std::string Write(const std::string& name, const std::string& content) const;
    // A file of size bytes without data blocks; returns its full name.
    std::string Sparse(const std::string& name, off_t size) const;

  private:
    std::filesystem::path path_;
    OnInterrupt undo_;  // removes the folder should the test process be interrupted
};

}  // namespace testsupport
