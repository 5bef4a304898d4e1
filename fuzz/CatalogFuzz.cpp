// A catalog's text, its package files in a folder that does not exist: the parse never crashes,
// never hangs on nesting or aliases, and fails with errors that each name the catalog and hold
// only printable text, keeping no entry.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/Check.h"
#include "workers/Catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fleet::Catalog catalog;
    const bool ok = catalog.Parse(text, "fuzz.yaml", "/nonexistent/tarnwick-fuzz");
    // Every package names a file, and none can exist.
    FUZZ_CHECK(!ok);
    FUZZ_CHECK(catalog.Entries().empty());
    FUZZ_CHECK(!catalog.Errors().empty());
    FUZZ_CHECK(catalog.Errors().size() <= fleet::Catalog::MaxErrors + 1);
    for (const std::string& error : catalog.Errors()) {
        FUZZ_CHECK(error.starts_with("fuzz.yaml:"));
        for (const char c : error) FUZZ_CHECK(c >= 0x20 && c < 0x7f);
    }
    return 0;
}
