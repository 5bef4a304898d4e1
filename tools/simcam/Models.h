#pragma once
// Products and versions of a mixed site: the text that gives each camera of a fleet its product
// and version, and the line at the head of a package that tells the camera what it installs.
// Both are outside input; no sockets, no clock.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tools/simcam/SimCamera.h"

namespace simcam {

// One run of alike cameras in a fleet.
struct ModelRun {
    std::string Product;  // ProdNbr
    std::string Version;  // ProdBuild
    int Count = 1;

    bool operator==(const ModelRun&) const = default;
};

// Most cameras a fleet text may give (the program's --count limit).
inline constexpr int kMaxFleetCameras = 1000;

// Reads "PRODUCT@VERSION[*COUNT],..." ("SC-100@1.0.6*3,SC-200@2.1.0*2,SC-300@1.0.0"): runs in
// camera order, COUNT 1 to 1000 (default 1), at most kMaxFleetCameras in all. A product or
// version is 1 to 64 printable ASCII characters other than blank, ',', '@', '*' and '='; no
// blanks anywhere. On failure runs is left as it was and error says what is wrong and where.
bool ParseModels(std::string_view text, std::vector<ModelRun>& runs, std::string& error);

// Sets a camera's product (General.ProdNbr) and version (General.ProdBuild).
void SetModel(Config& config, const std::string& product, const std::string& version);
std::string Product(const Config& config);
std::string Version(const Config& config);

// One configuration per camera: `base` with each run's product and version, in run order.
std::vector<Config> MixedFleet(const Config& base, const std::vector<ModelRun>& runs);

// A package may begin with the line
//   TWPKG product=PRODUCT version=VERSION LF
// (exactly so: single blanks, these two fields in this order, PRODUCT and VERSION as in a fleet
// text). The camera then installs VERSION, and refuses the package unless PRODUCT is its own. A
// package that does not begin with "TWPKG " carries no header and installs as it always did.
inline constexpr std::string_view kPackageMagic = "TWPKG ";
// A header line is at most this long, LF included; so much of a package's head is kept.
inline constexpr size_t kPackageHeadMax = 256;

struct PackageHeader {
    std::string Product;
    std::string Version;
};

enum class HeaderKind {
    None,       // no header: an old-style package
    Valid,      // header read into PackageHeader
    Malformed,  // begins with the magic, but the line is not a header (error says why)
};

// Reads the header from the first bytes of a package (up to kPackageHeadMax are looked at).
HeaderKind ParsePackageHeader(std::string_view head, PackageHeader& header, std::string& error);

// The header line for a package of `product` at `version`, LF included.
std::string PackageHeaderLine(const std::string& product, const std::string& version);

}  // namespace simcam
