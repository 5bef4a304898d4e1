#pragma once
// Packages for the simulated camera that name their product and version (its header line), so
// that a fleet of it follows a version path. Header-only: for tests that link tw_simcam.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "tools/simcam/Models.h"

namespace testsupport {

// The header line, then filler up to `size` bytes in all (never less than the line). The filler
// follows from product and version, so packages of different versions differ in their SHA-256.
inline std::string PackageBytes(const std::string& product, const std::string& version,
                                size_t size) {
    std::string bytes = simcam::PackageHeaderLine(product, version);
    uint32_t state = 2166136261u;  // FNV-1a of the line seeds the filler
    for (const char c : bytes) state = (state ^ static_cast<uint8_t>(c)) * 16777619u;
    bytes.reserve(size);
    while (bytes.size() < size) {
        state = state * 1664525u + 1013904223u;
        bytes += static_cast<char>(state >> 24);
    }
    return bytes;
}

// Writes PackageBytes to path; false if it could not.
inline bool MakePackage(const std::string& path, const std::string& product,
                        const std::string& version, size_t size) {
    const std::string bytes = PackageBytes(product, version, size);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

}  // namespace testsupport
