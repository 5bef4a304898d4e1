#pragma once
// Counts in the front ends' messages, with the noun that agrees: "1 camera", "2 cameras".
#include <cstddef>
#include <string>
#include <string_view>

namespace words {

// count and one for 1, else count and many ("0 cameras").
inline std::string Counted(size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

inline std::string Cameras(size_t count) {
    return Counted(count, "camera", "cameras");
}

}  // namespace words
