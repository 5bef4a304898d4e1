// The --waves and --bake texts of the command line: a waves text that reads gives sizes in
// their bounds, each adding to the one of its kind before it; a bake that reads is at least a
// second and at most a week.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/Check.h"
#include "plan/Plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto waves = plan::WavesOf(text)) {
        FUZZ_CHECK(!waves->empty());
        for (size_t i = 0; i < waves->size(); ++i) {
            const fleet::WaveSize& w = (*waves)[i];
            FUZZ_CHECK(w.Value >= 1 && w.Value <= (w.Percent ? 100 : 1000000));
            if (i == 0) continue;
            const fleet::WaveSize& before = (*waves)[i - 1];
            FUZZ_CHECK(!(before.Percent && before.Value == 100));
            if (before.Percent == w.Percent) FUZZ_CHECK(w.Value > before.Value);
        }
    }
    if (const auto ms = plan::BakeOf(text)) {
        FUZZ_CHECK(*ms >= 1000 && *ms <= 7u * 24 * 3600 * 1000);
    }
    return 0;
}
