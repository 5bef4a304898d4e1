// The journal reader: any bytes are read without a crash, and every entry it returns came from a
// complete line of the text (one that ends in a newline), which read alone gives the same entry
// and which the writer's own line for the entry reproduces; so does a header, from the first
// line only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/Check.h"
#include "workers/Journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const journal::Contents contents = journal::Parse(text);

    // Where each line begins, and whether it ends in a newline.
    std::vector<size_t> starts = {0};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts.push_back(i + 1);
    }
    const size_t complete = starts.size() - 1;
    FUZZ_CHECK(contents.Entries.size() + contents.InvalidLines.size() <= complete);
    size_t previous = 0;
    for (const journal::Entry& entry : contents.Entries) {
        FUZZ_CHECK(entry.Line > previous && entry.Line <= complete);
        previous = entry.Line;
        FUZZ_CHECK(!entry.Host.empty() && entry.Port > 0 && entry.Attempt > 0);
        const size_t begin = starts[entry.Line - 1];
        const std::string_view line = text.substr(begin, starts[entry.Line] - begin);
        const journal::Contents alone = journal::Parse(line);
        FUZZ_CHECK(alone.Entries.size() == 1 && alone.InvalidLines.empty() && !alone.TornTail);
        journal::Entry same = alone.Entries[0];
        same.Line = entry.Line;
        FUZZ_CHECK(same == entry);
        const journal::Contents written = journal::Parse(journal::FormatLine(entry));
        FUZZ_CHECK(written.Entries.size() == 1);
        same = written.Entries[0];
        same.Line = entry.Line;
        FUZZ_CHECK(same == entry);
    }
    for (size_t line : contents.InvalidLines) FUZZ_CHECK(line >= 1 && line <= complete);
    if (contents.Head) {
        FUZZ_CHECK(!contents.Foreign);
        const journal::Contents written = journal::Parse(journal::FormatHeader(*contents.Head));
        FUZZ_CHECK(written.Head == contents.Head && written.Entries.empty() &&
                   written.InvalidLines.empty() && !written.Foreign);
        FUZZ_CHECK(contents.Entries.empty() || contents.Entries[0].Line > 1);
    }
    // What follows the last newline never changes the entries.
    const journal::Contents cut = journal::Parse(text.substr(0, starts.back()));
    FUZZ_CHECK(cut.Entries == contents.Entries);
    FUZZ_CHECK(cut.Head == contents.Head);
    return 0;
}
