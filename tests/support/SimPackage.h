#pragma once
// Packages for the simulated camera that name their product and version (its header line), so
// that a fleet of it follows a version path. Header-only: for tests that link tw_simcam.
#include <openssl/evp.h>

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

// Lower-case hex SHA-256 of bytes, as the simulated camera reports each package it took.
inline std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// The catalog of the mixed test fleets: SC-100 by 1.5.0 (with firstSha256, when given) to
// 2.0.0, SC-200 to 2.1.0; SC-300 has no entry.
inline std::string MixedCatalogText(const std::string& firstSha256 = {}) {
    return "packages:\n"
           "  - product: SC-100\n"
           "    file: sc100-1.5.0.pck\n"
           "    version: 1.5.0\n"
           "    from: \"< 1.5.0\"\n" +
           (firstSha256.empty() ? std::string() : "    sha256: " + firstSha256 + "\n") +
           "  - product: SC-100\n"
           "    file: sc100-2.0.0.pck\n"
           "    version: 2.0.0\n"
           "    from: \">= 1.5.0, < 2.0.0\"\n"
           "  - product: SC-200\n"
           "    file: sc200-2.1.0.pck\n"
           "    version: 2.1.0\n"
           "    from: \"< 2.1.0\"\n";
}

}  // namespace testsupport
