/*
 * Keeps the report formats in one constant static table, so the span and pointers handed out stay
 * valid throughout the run.
 */
#include "cli/Writers.h"

#include <array>

namespace cli {
namespace {

constexpr std::array<Writer, 3> kWriters{{
    {"text", SummaryTable, DiscoverText, true},
    {"json", Json, DiscoverJson, false},
    {"csv", Csv, DiscoverCsv, false},
}};

}  // namespace

std::span<const Writer> Writers() {
    return kWriters;
}

const Writer* FindWriter(std::string_view name) {
    for (const Writer& writer : kWriters) {
        // Compares the whole text, case included: "json" matches, "JSON" ends in nullptr.
        if (name == writer.Name) return &writer;
    }
    return nullptr;
}

std::string HostText(const fleet::Target& target) {
    return fleet::TargetText(target);
}

}  // namespace cli
