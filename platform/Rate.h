#pragma once
// Transfer rates as people write them, for every front end and tool that paces uploads.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// "12MB/s", "100Mbit/s", "512KiB/s", "0": bytes per second. Units B, kB/KB, MB, GB (powers of
// 1000), KiB, MiB, GiB (powers of 1024), kbit, Mbit, Gbit (bits); "/s" optional; a decimal
// fraction allowed; no sign, no space. Nothing for anything else ("12Mb/s" is refused: bits or
// bytes, it cannot tell) or for more than 10^18 bytes per second.
std::optional<uint64_t> ParseRate(std::string_view text);

}  // namespace platform
