#pragma once
// CSV read back with libcsv in strict mode, for the tests of the CSV reports.
#include <csv.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace clitest {

// A list of records, each a list of fields; a parse error fails the test.
inline std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    struct State {
        std::vector<std::vector<std::string>> Rows;
        std::vector<std::string> Row;
    } state;
    csv_parser parser;
    csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI);
    auto field = [](void* data, size_t size, void* p) {
        static_cast<State*>(p)->Row.emplace_back(static_cast<const char*>(data), size);
    };
    auto record = [](int, void* p) {
        auto* s = static_cast<State*>(p);
        s->Rows.push_back(std::move(s->Row));
        s->Row.clear();
    };
    const size_t parsed = csv_parse(&parser, text.data(), text.size(), field, record, &state);
    EXPECT_EQ(text.size(), parsed) << csv_strerror(csv_error(&parser));
    EXPECT_EQ(0, csv_fini(&parser, field, record, &state)) << csv_strerror(csv_error(&parser));
    csv_free(&parser);
    return state.Rows;
}

}  // namespace clitest
