#pragma once
// The camera's side of Digest authentication: reading an Authorization: Digest field and the
// hashes it is checked with. Written apart from the client's code so that a fault in one is not
// mirrored by the other.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace simcam {

// The parameters of an "Authorization: Digest ..." value, names in lower case, quoted strings
// unescaped; none when the value is not Digest or is malformed.
std::optional<std::map<std::string, std::string>> DigestAuthParams(std::string_view value);
// Lower-case hex of MD5 or SHA-256 (the name in any case); empty for another algorithm.
std::string DigestHash(std::string_view algorithm, std::string_view text);

}  // namespace simcam
