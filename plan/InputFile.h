#pragma once
// The files a run reads (hosts file, package, CA file), taken only when they are
// what they claim: a regular file of a sane size. Opening never waits (a FIFO without a writer
// would hold the run forever); every refusal (a Refusal) names the file.
#include <cstdint>
#include <string>

namespace plan {

// Opens path (what names it in messages: "the hosts file") without waiting and checks that it
// is a regular file of at most limit bytes; its size into size. The open descriptor, to be
// closed by the caller; a Refusal otherwise.
int OpenInputFile(const std::string& what, const std::string& path, uint64_t limit, uint64_t& size);

// The text of the hosts file at path ("-": standard input, which may be a pipe), at most limit
// bytes; reading stops early at a line longer than longLine, which the hosts rule then names.
std::string ReadHostsBytes(const std::string& path, uint64_t limit, size_t longLine);

// Throws a Refusal unless path is a regular, non-empty file of at most limit bytes that
// this user can open.
void CheckInputFile(const std::string& what, const std::string& path, uint64_t limit);

// The largest CA file taken (a whole system bundle is well under 1 MiB).
inline constexpr uint64_t kMaxCaFile = 16u << 20;
// The largest package taken: its upload's lengths go out as signed 32-bit numbers.
inline constexpr uint64_t kMaxPackage = (2u << 30) - (1u << 20);

// Throws a Refusal unless path is a CA file (PEM) of at most kMaxCaFile bytes holding a
// certificate.
void CheckCaFile(const std::string& path);

}  // namespace plan
