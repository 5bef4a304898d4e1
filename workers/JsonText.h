#pragma once
// How the reports write JSON: ordered keys, camera text kept as it came.
#include <nlohmann/json.hpp>
#include <string>

namespace report {

using Document = nlohmann::ordered_json;

// null for empty text.
inline Document TextOrNull(const std::string& text) {
    return text.empty() ? Document(nullptr) : Document(text);
}

// Indented by two, newline ended. Invalid UTF-8 from a camera is replaced rather than failing
// the whole report.
inline std::string Dump(const Document& document) {
    return document.dump(2, ' ', false, Document::error_handler_t::replace) + "\n";
}

}  // namespace report
