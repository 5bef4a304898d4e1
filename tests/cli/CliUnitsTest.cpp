// The command line's parts in-process: the terminal escaping, the writers (text, JSON read back
// with nlohmann-json, CSV with libcsv, discover's), the live view and the checked report stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "CsvParse.h"
#include "cli/DiscoverCommand.h"
#include "cli/ExitStatus.h"
#include "cli/FleetCommand.h"
#include "cli/LiveView.h"
#include "cli/Refusals.h"
#include "cli/ReportStream.h"
#include "cli/TerminalText.h"
#include "cli/Writers.h"
#include "support/TempDir.h"
#include "workers/Record.h"
#include "workers/Settle.h"

namespace {

using clitest::ParseCsv;
using fleet::Outcome;
using fleet::Record;
using fleet::Stage;
using nlohmann::json;

// What a hostile camera sends: a new window title, a cleared screen, red text.
const std::string kHostile = "\x1b]0;owned\x07\x1b[2J\x1b[31mRED";
// This is kHostile after escaping: ESC (0x1b) and BEL (0x07) become a backslash, an x and two
// lowercase hex digits, and the printable bytes between them stay. The text, discover and
// live-line tests search for this form, so change both constants together.
const std::string kHostileShown = "\\x1b]0;owned\\x07\\x1b[2J\\x1b[31mRED";

TEST(TerminalText, EscapesWhatATerminalWouldObeyAndNothingElse) {
    // Some literals are split in two because a C++ hex escape takes in all the hex digits that
    // follow it. Written in one piece, the d of Süd would join \xbc, and the 2 of 2J would join
    // \x9b.
    const struct {
        // A std::string and not a char pointer, so that the row with an embedded zero byte can
        // carry its length of 3. As a plain C string it would end after the a.
        std::string In;
        std::string Shown;
    } rows[] = {
        {"SC-100 1.0.6", "SC-100 1.0.6"},
        {"Kamera S\xc3\xbc"
         "d",
         "Kamera S\xc3\xbc"
         "d"},  // valid UTF-8 passes
        {"\xe2\x82\xac 5 \xf0\x9f\x98\x80", "\xe2\x82\xac 5 \xf0\x9f\x98\x80"},  // 3 and 4 bytes
        {"a\\x1b", "a\\x1b"},       // a backslash is printable
        {"\xc2\xa0", "\xc2\xa0"},   // U+00A0, the first after C1
        {kHostile, kHostileShown},  // C0
        {std::string("a\0b", 3), "a\\x00b"},
        {"\t\r\n\x1f", "\\x09\\x0d\\x0a\\x1f"},
        {"\x7f", "\\x7f"},                                                   // DEL
        {"\xc2\x80|\xc2\x9b|\xc2\x9f", "\\xc2\\x80|\\xc2\\x9b|\\xc2\\x9f"},  // C1 as UTF-8
        {"\x9b"
         "2J",
         "\\x9b2J"},                          // a raw CSI byte for an 8-bit terminal
        {"\xbc\xff\xfe", "\\xbc\\xff\\xfe"},  // a stray continuation byte, never-valid bytes
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
        {"S\xc3", "S\\xc3"},                           // a character cut short at the end
        {"ab\xe2\x82", "ab\\xe2\\x82"},
        {"\xe2\x82x", "\\xe2\\x82x"},  // cut short before the next character
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
    };
    for (const auto& row : rows) {
        // A failing row is named by its expected text, not its input: dump() throws on invalid
        // UTF-8, which several inputs are on purpose, while the escaped form is valid in all the
        // rows.
        EXPECT_EQ(row.Shown, cli::TerminalText(row.In)) << json(row.Shown).dump();
    }
}

// A right-to-left override in a model name would show the rest of its row reversed.
TEST(TerminalText, EscapesCharactersThatReorderOrHideText) {
    const struct {
        std::string In;
        std::string Shown;
    } rows[] = {
        {"SC-\u202e001", "SC-\\u202E001"},         // right-to-left override
        {"a\u200bb\u200fc", "a\\u200Bb\\u200Fc"},  // zero width space, right-to-left mark
        {"\u202a\u202b\u202c\u202d", "\\u202A\\u202B\\u202C\\u202D"},  // embeddings
        {"x\u2028y\u2029z", "x\\u2028y\\u2029z"},            // line and paragraph separators
        {"\u2060\u2064", "\\u2060\\u2064"},                  // word joiner, invisible plus
        {"1\u20662\u20693", "1\\u20662\\u20693"},            // isolates
        {"\ufeffSC", "\\uFEFFSC"},                           // byte order mark
        {"\u061c\u180e\u00ad", "\\u061C\\u180E\\u00AD"},     // Arabic letter mark, ...
        {"\U000e0001\U000e007f", "\\U000E0001\\U000E007F"},  // tags
        {"\U0001d173", "\\U0001D173"},
        // Their neighbours are printable and pass.
        {"\u200a\u2010\u2027\u202f\u2065\u2070\ufefe",
         "\u200a\u2010\u2027\u202f\u2065\u2070\ufefe"},
        // Bytes that are no valid UTF-8 stay escaped byte by byte, as before.
        {"\xe2\x80", "\\xe2\\x80"},
        {"\xe2\x80\u202e", "\\xe2\\x80\\u202E"},
        {"\xe2\x80\xaez", "\\u202Ez"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.Shown, cli::TerminalText(row.In)) << json(row.Shown).dump();
        // Escaping the result again must change nothing. That shows the output holds nothing that
        // still needs escaping, and that the backslashes it adds are not themselves escaped.
        EXPECT_EQ(row.Shown, cli::TerminalText(row.Shown)) << json(row.Shown).dump();
    }
}

// The three helpers must agree on what a character is, since columns are padded with one and cut
// with another. Süd is 4 bytes but 3 characters, so padding it to 5 adds two spaces where a byte
// count would add one. A prefix longer than the text returns the whole text.
TEST(TerminalText, WidthAndPrefixCountCharacters) {
    const std::string sud =
        "S\xc3\xbc"
        "d";
    EXPECT_EQ(3u, cli::TextWidth(sud));
    EXPECT_EQ("S\xc3\xbc", cli::TextPrefix(sud, 2));
    EXPECT_EQ(sud, cli::TextPrefix(sud, 3));
    EXPECT_EQ(sud, cli::TextPrefix(sud, 9));
    EXPECT_EQ("\xf0\x9f\x98\x80", cli::TextPrefix("\xf0\x9f\x98\x80x", 1));
    EXPECT_EQ("", cli::TextPrefix(sud, 0));
    EXPECT_EQ(sud + "  ", cli::Pad(sud, 5));
}

// Builds the record of a camera whose run is over. Fields not set here keep the defaults of
// Record, and the tests rely on that for empty packages, waves and interfaces and for an unset
// reason.
Record Camera(const std::string& host, uint16_t port, Outcome result, const std::string& model,
              const std::string& version, const std::string& message) {
    Record r;
    r.Camera.Host = host;
    r.Camera.Port = port;
    r.Phase = Stage::Done;
    r.Result = result;
    r.Model = model;
    r.Version = version;
    r.Message = message;
    // 1.25 has an exact binary form, so its rounding does not depend on a stored approximation:
    // the text table is checked for 1.2 and the CSV for 1.250.
    r.Seconds = 1.25;
    return r;
}

// A site: a plain camera, a hostile one, one with a German name and a comma, one that failed.
std::vector<Record> Site() {
    // The order matters: tests pick these records by index, and record i is line i + 1 of the text
    // table and row i + 1 of the CSV. The second version holds a lone 0x9b byte, which is not
    // valid UTF-8, and the third message holds a line break, so the writers have to treat both
    // specially.
    return {
        Camera("10.0.0.21", 80, Outcome::Success, "SimCam", "SC-100-1.0.6",
               "Model: SimCam       Ver.:SC-100-1.0.6"),
        Camera("10.0.0.22", 8080, Outcome::Success, kHostile, "\x1b[1A\x9b-1.0",
               "Model: " + kHostile),
        Camera("10.0.0.23", 80, Outcome::Success,
               "Kamera S\xc3\xbc"
               "d, \"Tor\"",
               "2.1", "line one\r\nline two"),
        Camera("10.0.0.24", 80, Outcome::Failure, "", "", "Read Camera info Fail: no answer"),
    };
}

// The character column where cell starts in line (UTF-8 continuation bytes not counted).
size_t Column(const std::string& line, const std::string& cell) {
    // Only the first occurrence counts, so a cell's text must not turn up further left in its
    // line. SimCam also stands in the message, but the model column comes first.
    const size_t at = line.find(cell);
    // A missing cell gives npos, which matches no column of a heading that is present.
    if (at == std::string::npos) return at;
    // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 for them. The ü
    // is c3 bc: c3 is counted, bc is not, and the two bytes take one column.
    return static_cast<size_t>(std::count_if(line.begin(), line.begin() + at, [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the newline, and a newline at the end of the text adds no empty last line, so
    // the size is the number of lines printed. A blank line in the middle would be kept and would
    // shift the indexes.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TextReport, EscapesCameraTextAndAlignsItsColumns) {
    const std::string table = cli::SummaryTable(Site());
    // Newline is left out of the list because it ends the table's own lines. The search for 0x9b
    // is by byte and would also hit a continuation byte, but the only multibyte character in the
    // site is ü, c3 bc.
    for (const char raw : {'\x1b', '\x07', '\r', '\x9b'}) {
        EXPECT_EQ(std::string::npos, table.find(raw)) << static_cast<int>(raw) << table;
    }
    const std::vector<std::string> lines = Lines(table);
    // One heading, four cameras and two summary lines make seven. This has to be an ASSERT, since
    // the indexes below would run past the end of a shorter table.
    ASSERT_EQ(7u, lines.size()) << table;
    EXPECT_EQ("3 of 4 cameras succeeded", lines[5]);
    // The noun agrees with the count of cameras.
    const struct {
        size_t Count;
        bool Planned;
        const char* Line;
    } counts[] = {{1, false, "1 of 1 camera succeeded"},
                  {2, false, "2 of 2 cameras succeeded"},
                  {1, true, "1 of 1 camera would be updated"},
                  {2, true, "2 of 2 cameras would be updated"}};
    const std::vector<Record> all = Site();
    for (const auto& c : counts) {
        std::vector<Record> few(all.begin(), all.begin() + static_cast<long>(c.Count));
        // The outcomes are overwritten, so the two sentences are tested with the same cameras:
        // Planned gives "would be updated", Success gives "succeeded".
        for (Record& r : few) r.Result = c.Planned ? Outcome::Planned : Outcome::Success;
        const std::vector<std::string> summary = Lines(cli::SummaryTable(few));
        // The sentence is found from the end because the number of camera lines varies. Without
        // this check, size() - 2 would wrap round to a huge index for a table of fewer than two
        // lines.
        ASSERT_LE(2u, summary.size());
        EXPECT_EQ(c.Line, summary[summary.size() - 2]);
    }
    EXPECT_EQ("3 succeeded, 1 failed", lines[6]);
    const struct {
        size_t Line;
        const char* Heading;
        std::string Cell;
    } cells[] = {
        {1, "MODEL", "SimCam"},
        {2, "MODEL", kHostileShown},
        {2, "VERSION", "\\x1b[1A\\x9b-1.0"},
        {2, "MESSAGE", "Model: " + kHostileShown},
        {3, "OUTCOME", "success"},  // after "Kamera Süd": counted in characters
        {3, "MESSAGE", "line one\\x0d\\x0aline two"},
        {4, "MODEL", "-"},
        {4, "OUTCOME", "failure"},
        {4, "SECONDS", "1.2"},
    };
    for (const auto& c : cells) {
        // Each cell must begin in the same character column as its heading. The Kamera Süd line is
        // the telling one: padded by bytes, the cells after the name would sit one column too far
        // left.
        EXPECT_EQ(Column(lines[0], c.Heading), Column(lines[c.Line], c.Cell)) << c.Heading << "\n"
                                                                              << table;
    }
    // The address starts the line, joined to its port by a colon. The space after it shows that
    // nothing else runs into the cell.
    EXPECT_EQ(0u, lines[2].find("10.0.0.22:8080 "));
}

// The summary line and the exit status a run's outcomes add up to: counted by outcome and
// reason, so that a reworded message counts the same.
// The package column when the packages differ between cameras or are planned; the wave column
// when the run had waves.
TEST(TextReport, PackageAndWaveColumnsWhenTheyTellSomething) {
    const auto headings = [](const std::vector<Record>& records) {
        return Lines(cli::SummaryTable(records))[0];
    };
    std::vector<Record> site = Site();
    // With the same package on all the cameras and no wave set, neither column may appear. The
    // steps below then change one thing at a time on the same records.
    for (Record& r : site) r.Package = "fw.pck";
    EXPECT_EQ(std::string::npos, headings(site).find("PACKAGE"));
    EXPECT_EQ(std::string::npos, headings(site).find("WAVE"));
    // A single camera with another package is enough to bring the column in.
    site[1].Package = "sc200.pck";
    site[0].Wave = "1";
    site[1].Wave = "2";
    const std::vector<std::string> lines = Lines(cli::SummaryTable(site));
    EXPECT_EQ(Column(lines[0], "PACKAGE"), Column(lines[2], "sc200.pck")) << lines[0];
    const size_t wave = Column(lines[0], "WAVE");
    ASSERT_NE(std::string::npos, wave) << lines[0];
    EXPECT_EQ("1 ", lines[1].substr(wave, 2));
    EXPECT_EQ("2 ", lines[2].substr(wave, 2));
    // Starting from a fresh site clears the packages and waves set above, so what is checked next
    // depends on the planned camera and its package alone.
    site = Site();
    site[0].Result = Outcome::Planned;
    site[0].Package = "fw.pck";
    EXPECT_NE(std::string::npos, headings(site).find("PACKAGE"));
}

TEST(TextReport, SummaryLineAndExitStatusCountEachOutcome) {
    // Sets only what the summary and the exit status are meant to depend on. Several records below
    // share the outcome Skipped and differ in their Reason, which is what separates "halted" from
    // "canary failed" in the line.
    auto make = [](Outcome outcome, fleet::Reason why, const std::string& message = "") {
        Record r;
        r.Command = fleet::Action::Update;
        r.Result = outcome;
        r.Why = why;
        r.Message = message;
        return r;
    };
    using fleet::Reason;
    const Record updated = make(Outcome::Success, Reason::Ok);
    const Record current = make(Outcome::Current, Reason::AlreadyCurrent, "Already at 2.0");
    const Record failed = make(Outcome::Failure, Reason::AnswerRefused, "Http Response Error!");
    const Record canary = make(Outcome::Skipped, Reason::CanaryFailed, fleet::kCanaryFailed);
    const Record halted =
        make(Outcome::Skipped, Reason::Halted, "Not started: halted after 3 failures");
    const Record same = make(Outcome::Skipped, Reason::SameCamera, "Same camera as localhost:80");
    const Record product =
        make(Outcome::Skipped, Reason::OtherProduct, "Product SC-1 is not for this package");
    const Record journal = make(Outcome::Skipped, Reason::JournalFailed, fleet::kJournalStopped);
    const Record cut =
        make(Outcome::Interrupted, Reason::InterruptedBeforeStart, fleet::kNotStarted);
    const Record planned = make(Outcome::Planned, Reason::WouldUpdate, fleet::kWouldUpdate);
    const Record wave = make(Outcome::Skipped, Reason::WaveFailed, "Not started: wave 2 failed");
    const Record paused = make(Outcome::Skipped, Reason::Paused, fleet::kPaused);
    // A reverted camera is a Failure, so it is counted under "failed" and has no wording of its
    // own in the summary line.
    const Record reverted = make(Outcome::Failure, Reason::Reverted, "Runs 1.0 after the bake");
    // In these rows 0 means that nothing was left undone, 1 that some cameras succeeded and others
    // did not, and 3 that none did, an empty run included. 5 stands for a run that was paused
    // without a failure. A camera of another product costs a real run its 0 but not a dry run,
    // where reading and planning it was the whole job.
    const struct {
        std::vector<Record> Records;
        std::string Line;
        int Status;
        bool DryRun = false;
    } rows[] = {
        {{updated, updated, current}, "2 updated, 1 already current", 0},
        {{current}, "1 already current", 0},
        {{updated, failed, halted, halted}, "1 updated, 1 failed, 2 not started (halted)", 1},
        {{updated, failed, canary}, "1 updated, 1 failed, 1 not started (canary failed)", 1},
        {{updated, same}, "1 updated, 1 not started (same camera)", 1},
        {{updated, product}, "1 updated, 1 not for this product", 1},
        {{failed, product}, "1 failed, 1 not for this product", 3},
        {{updated, journal}, "1 updated, 1 not started (journal failed)", 1},
        {{updated, cut}, "1 updated, 1 interrupted", 1},
        {{updated, reverted, wave}, "1 updated, 1 failed, 1 not started (wave failed)", 1},
        // Paused after its first wave: the rest are left for a resumed run.
        {{updated, paused, paused}, "1 updated, 2 not started (paused)", 5},
        {{}, "no camera", 3},
        // A dry run succeeds when every camera was read and planned, another product included.
        {{planned, current, product},
         "1 would be updated, 1 already current, 1 not for this product",
         0,
         true},
        {{planned, failed}, "1 would be updated, 1 failed", 1, true},
        {{planned, same}, "1 would be updated, 1 not started (same camera)", 1, true},
        {{failed}, "1 failed", 3, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Line);
        EXPECT_EQ(row.Line, cli::SummaryLine(row.Records));
        EXPECT_EQ(row.Status, cli::ExitStatus(row.Records, false, row.DryRun));
        std::vector<Record> reworded = row.Records;
        // The replacement text uses words that belong to three different reasons. A count that
        // searched the messages would move cameras into the wrong group, so the line staying the
        // same shows that only outcome and reason are read.
        for (Record& r : reworded) r.Message = "Product, halted, same camera as: reworded";
        EXPECT_EQ(row.Line, cli::SummaryLine(reworded));
    }
}

TEST(JsonReport, ParsesWithEveryFieldAndTheCamerasOwnText) {
    // Record 0 gets nearly all fields filled and is compared whole. The others keep most of theirs
    // empty, to show what becomes of a missing value.
    std::vector<Record> site = Site();
    site[0].Camera.Interface = "eth1";
    site[0].VersionAfter = "SC-100-1.0.7";
    site[0].Bytes = 123456;
    // Must come out as 2.0, so the report keeps at most three decimals of the seconds.
    site[0].Seconds = 2.0004;
    site[0].Product = "SC-100";
    site[0].Build = "1.0.6";
    site[0].Attempts = 2;
    site[0].Auth = "basic";
    site[0].Why = fleet::Reason::Ok;
    site[0].Package = "sc100-1.0.7.pck";
    site[0].Wave = "1";
    site[1].Camera.Scheme = fleet::Scheme::Https;
    site[1].Auth = "digest";
    site[3].Why = fleet::Reason::CertificateChanged;
    const std::string text = cli::Json(site);
    for (const char c : text) {
        // JSON allows no raw control character inside a string, and newline is excused only as
        // layout between values. The cast matters where char is signed: bytes from 0x80 up would
        // be negative there and would wrongly count as below 0x20.
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << static_cast<int>(c);
    }
    const json doc = json::parse(text);
    ASSERT_EQ(4u, doc.size());
    // Comparing the whole object makes an extra field fail as well as a missing one. A new field
    // in the report must therefore be added here. The order of keys plays no part, because the
    // default json type does not keep it.
    EXPECT_EQ(json::parse(R"({"host": "10.0.0.21", "port": 80, "model": "SimCam",
        "version": "SC-100-1.0.6", "version_after": "SC-100-1.0.7", "outcome": "success",
        "message": "Model: SimCam       Ver.:SC-100-1.0.6", "seconds": 2.0, "bytes": 123456,
        "product": "SC-100", "build": "1.0.6", "attempts": 2, "scheme": "http",
        "auth": "basic", "interface": "eth1", "reason": "ok", "package": "sc100-1.0.7.pck",
        "wave": "1"})"),
              doc[0]);
    // The reason after the fields it came after, then the package and the wave.
    const auto ordered = nlohmann::ordered_json::parse(text);
    for (const auto& item : ordered) {
        ASSERT_LE(3u, item.size());
        // Counted from the end because the number of fields differs: the first camera has an
        // interface and the second has none, yet the last three keys must be the same for both.
        EXPECT_EQ("reason", std::prev(item.end(), 3).key());
        EXPECT_EQ("package", std::prev(item.end(), 2).key());
        EXPECT_EQ("wave", std::prev(item.end()).key());
    }
    // A package, wave, reason or authentication that was not set is written as null, so a reader
    // finds the key either way. The interface is the exception, checked below: its key is left
    // out.
    EXPECT_TRUE(doc[1]["package"].is_null());
    EXPECT_TRUE(doc[1]["wave"].is_null());
    EXPECT_EQ("certificate_changed", doc[3]["reason"]);
    EXPECT_TRUE(doc[1]["reason"].is_null());
    EXPECT_EQ("https", doc[1]["scheme"]);
    EXPECT_EQ("digest", doc[1]["auth"]);
    EXPECT_TRUE(doc[3]["auth"].is_null());
    // The JSON carries the camera's text itself and not its terminal form. The control bytes
    // travel as JSON escapes and are back in place after parsing.
    EXPECT_EQ(kHostile, doc[1]["model"]);
    EXPECT_EQ(8080, doc[1]["port"]);
    // Only the invalid byte 0x9b is replaced, here by the bytes ef bf bd. The ESC before it is
    // valid UTF-8 and survives.
    EXPECT_EQ("\x1b[1A\xef\xbf\xbd-1.0", doc[1]["version"]);  // not UTF-8: U+FFFD
    EXPECT_FALSE(doc[1].contains("interface"));
    EXPECT_EQ("line one\r\nline two", doc[2]["message"]);
    // An empty string in the record becomes null, so an unknown model is not mistaken for a model
    // with an empty name.
    EXPECT_TRUE(doc[3]["model"].is_null());
    EXPECT_TRUE(doc[3]["version"].is_null());
    EXPECT_TRUE(doc[3]["version_after"].is_null());
    EXPECT_TRUE(doc[3]["product"].is_null());
    EXPECT_EQ("failure", doc[3]["outcome"]);
}

TEST(CsvReport, ParsesBackToTheCamerasOwnText) {
    std::vector<Record> site = Site();
    site[1].Camera.Scheme = fleet::Scheme::Https;
    site[1].Auth = "digest";
    site[2].Why = fleet::Reason::MakerCredentials;
    // The comma in this value would split the field in two if the writer did not quote it, and the
    // row would then have 19 columns and not 18.
    site[2].Package = "sc100-1.5.0.pck, sc100-2.0.0.pck";
    site[2].Wave = "2";
    site[3].Camera.Interface = "eth1";
    const std::string text = cli::Csv(site);
    const auto rows = ParseCsv(text);
    ASSERT_EQ(5u, rows.size());
    EXPECT_EQ(
        (std::vector<std::string>{"host", "port", "model", "version", "version_after", "outcome",
                                  "message", "seconds", "bytes", "product", "build", "attempts",
                                  "scheme", "auth", "reason", "package", "wave", "interface"}),
        rows[0]);
    // Columns 12 and 13 are the scheme and the authentication. The first camera had neither set,
    // which gives the default http and an empty field, since CSV has no null.
    EXPECT_EQ("http", rows[1][12]);
    EXPECT_EQ("", rows[1][13]);
    EXPECT_EQ("https", rows[2][12]);
    EXPECT_EQ("digest", rows[2][13]);
    for (size_t i = 0; i < site.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked before the fields are read, because a quoting mistake shows first as a wrong
        // number of columns and would make the indexes below meaningless.
        ASSERT_EQ(18u, rows[i + 1].size());
        EXPECT_EQ(site[i].Camera.Host, rows[i + 1][0]);
        EXPECT_EQ(std::to_string(site[i].Camera.Port), rows[i + 1][1]);
        EXPECT_EQ(site[i].Model, rows[i + 1][2]);
        // The second camera's version comes back with its raw 0x9b byte. The CSV writer passes
        // bytes through unchanged, where the JSON writer has to replace those that are not UTF-8.
        EXPECT_EQ(site[i].Version, rows[i + 1][3]);
        EXPECT_EQ(site[i].Message, rows[i + 1][6]);
        // The seconds are written with three fixed decimals, so trailing zeros stay.
        EXPECT_EQ("1.250", rows[i + 1][7]);
        EXPECT_EQ(site[i].Package, rows[i + 1][15]);
        EXPECT_EQ(site[i].Wave, rows[i + 1][16]);
        EXPECT_EQ(site[i].Camera.Interface, rows[i + 1][17]);
    }
    EXPECT_EQ("failure", rows[4][5]);
    EXPECT_EQ("", rows[1][14]);
    // The name in the report differs from the enumerator MakerCredentials. Programs that read the
    // report depend on this spelling, so renaming the enumerator must not alter it.
    EXPECT_EQ("wrong_maker_credentials", rows[3][14]);
    // Rows end in CR LF, the last one included.
    EXPECT_EQ("\r\n", text.substr(text.size() - 2));
}

TEST(DiscoverReport, EachFormatListsEveryCameraWithWhyItsVersionIsMissing) {
    // The three cases are a camera that answered, one that refused with a message and a reason,
    // and one with neither a version nor an interface.
    std::vector<cli::Found> found(3);
    found[0].Camera = {"192.168.0.31", 80, "eth0"};
    found[0].Model = kHostile;
    found[0].Version = "SC-100-1.0.6";
    found[1].Camera = {"192.168.0.32", 8080, "eth1"};
    found[1].Message = "Read Camera info Fail: answer refused";
    found[1].Reason = "answer_refused";
    found[2].Camera = {"192.168.0.33", 80, ""};

    // Without the camera information the table has three columns, each as wide as its longest cell
    // plus two spaces: the addresses have 12 characters, so PORT starts at column 14. The lines
    // are compared whole, so trailing spaces would fail too.
    const std::vector<std::string> plain = Lines(cli::DiscoverText(found, false));
    EXPECT_EQ((std::vector<std::string>{"ADDRESS       PORT  INTERFACE", "192.168.0.31  80    eth0",
                                        "192.168.0.32  8080  eth1", "192.168.0.33  80    -",
                                        "Found 3 cameras"}),
              plain);
    const std::string info = cli::DiscoverText(found, true);
    EXPECT_EQ(std::string::npos, info.find('\x1b'));
    const std::vector<std::string> lines = Lines(info);
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ(Column(lines[0], "MODEL"), Column(lines[1], kHostileShown));
    EXPECT_EQ(Column(lines[0], "VERSION"), Column(lines[1], "SC-100-1.0.6"));
    // A camera without a version shows its message in brackets in that column, so the reason
    // stands where the reader looks for the version.
    EXPECT_EQ(Column(lines[0], "VERSION"),
              Column(lines[2], "(Read Camera info Fail: answer refused)"));

    const json doc = json::parse(cli::DiscoverJson(found, true));
    ASSERT_EQ(3u, doc.size());
    EXPECT_EQ(kHostile, doc[0]["model"]);
    // The keys differ in how they treat a missing value: message is left out when there is none,
    // while version, reason and interface are null.
    EXPECT_FALSE(doc[0].contains("message"));
    EXPECT_TRUE(doc[1]["version"].is_null());
    EXPECT_EQ("Read Camera info Fail: answer refused", doc[1]["message"]);
    EXPECT_EQ("answer_refused", doc[1]["reason"]);
    EXPECT_TRUE(doc[0]["reason"].is_null());
    EXPECT_TRUE(doc[2]["interface"].is_null());
    // When the information was not asked for, the model key is absent and not null. That keeps
    // "not asked" apart from "asked and not known".
    EXPECT_FALSE(json::parse(cli::DiscoverJson(found, false))[0].contains("model"));

    const auto rows = ParseCsv(cli::DiscoverCsv(found, true));
    ASSERT_EQ(4u, rows.size());
    // The discover CSV has the message but no reason column, unlike its JSON. Without the
    // information only host, port and interface remain, as the last check of this test shows.
    EXPECT_EQ(
        (std::vector<std::string>{"host", "port", "interface", "model", "version", "message"}),
        rows[0]);
    EXPECT_EQ(kHostile, rows[1][3]);
    EXPECT_EQ("", rows[1][5]);
    EXPECT_EQ("Read Camera info Fail: answer refused", rows[2][5]);
    EXPECT_EQ(3u, ParseCsv(cli::DiscoverCsv(found, false))[1].size());
}

TEST(Writers, FormatNamesPickTheirWriter) {
    const std::vector<Record> site = Site();
    // The results are compared with those of the direct calls, so a table entry wired to the wrong
    // function fails even though it would still print something.
    EXPECT_EQ(cli::SummaryTable(site), cli::FindWriter("text")->Records(site));
    EXPECT_EQ(cli::Json(site), cli::FindWriter("json")->Records(site));
    EXPECT_EQ(cli::DiscoverCsv({}, true), cli::FindWriter("csv")->Discovered({}, true));
    EXPECT_TRUE(cli::FindWriter("text")->ProgressOnStdout);
    // A progress line on stdout in the middle of a JSON document would make it unreadable for a
    // parser.
    EXPECT_FALSE(cli::FindWriter("json")->ProgressOnStdout);
    // An unknown name gives a null pointer, which a caller has to test before using the writer.
    EXPECT_EQ(nullptr, cli::FindWriter("xml"));
    EXPECT_STREQ("text", cli::Writers()[0].Name);  // the default
}

TEST(Progress, LinesShowCameraTextEscapedAndFitTheTerminal) {
    Record r = Site()[1];
    // Port 8080 is shown after the host. The records on port 80 further down show the host alone.
    EXPECT_EQ("10.0.0.22:8080: success: Model: " + kHostileShown, cli::PlainLine(r));
    r.Message =
        "Model: Kamera S\xc3\xbc"
        "d " +
        kHostile;
    // This width is meant to leave the line uncut, so that it can serve as the measure for the cut
    // lines below.
    const std::string whole = cli::LiveLine(r, 1000);
    EXPECT_EQ(std::string::npos, whole.find('\x1b'));
    EXPECT_NE(std::string::npos, whole.find("S\xc3\xbc"
                                            "d " +
                                            kHostileShown))
        << whole;
    // Cut to any width, a line stays within it and never splits a character.
    for (size_t width = 0; width <= cli::TextWidth(whole); ++width) {
        const std::string line = cli::LiveLine(r, width);
        EXPECT_EQ(std::min(width, cli::TextWidth(whole)), cli::TextWidth(line)) << width;
        // This is how a split character would be noticed: half of the ü would be invalid UTF-8,
        // and TerminalText would turn it into an escape, so the two strings would differ.
        EXPECT_EQ(cli::TerminalText(line), line) << width;
    }
    Record uploading;
    uploading.Camera = {"10.0.0.9", 80, ""};
    uploading.Phase = Stage::Uploading;
    // 1 MiB of 4 MiB gives the 25%. The sizes are in binary units but the speed is in decimal
    // ones: 1048576 bytes in 0.5 s are 2097152 bytes a second, shown as 2.1 MB/s. The plain line
    // has only the total size.
    uploading.Total = 4 * 1024 * 1024;
    uploading.Bytes = 1024 * 1024;
    uploading.Seconds = 0.5;
    EXPECT_EQ("10.0.0.9: uploading 4.0 MiB", cli::PlainLine(uploading));
    EXPECT_EQ("10.0.0.9               uploading   25%   1.0 MiB/4.0 MiB     2.1 MB/s",
              cli::LiveLine(uploading, 200));
}

// While the camera installs, the line counts the seconds of that stage (the job's progress
// number stays put during the poll, so a percent would sit still).
TEST(Progress, InstallingShowsItsElapsedSeconds) {
    Record r;
    r.Camera = {"10.0.0.9", 80, ""};
    r.Phase = Stage::Installing;
    // The upload is complete, so a percentage taken from the bytes would read 100% and one taken
    // from Progress 40%. Neither may appear in the line.
    r.Total = r.Bytes = 4 * 1024 * 1024;
    r.Progress = 40;
    r.UploadSeconds = 3.5;
    // The time shown is Seconds minus UploadSeconds in whole seconds: 15.9 - 3.5 = 12.4 gives 12s.
    // 3.0 lies before the end of the upload and would give -0.5, which is shown as 0s. An hour
    // stays 3600s and is not turned into minutes.
    const struct {
        double Seconds;
        const char* Shown;
    } rows[] = {{3.5, "0s"}, {15.9, "12s"}, {3.0, "0s"}, {3603.5, "3600s"}};
    for (const auto& row : rows) {
        r.Seconds = row.Seconds;
        const std::string line = cli::LiveLine(r, 200);
        // The elapsed time is padded to 6 characters so that the sizes after it do not move as the
        // number grows. Trailing spaces are cut off before comparing, as they are not the point
        // here.
        EXPECT_EQ(
            "10.0.0.9               installing  " + cli::Pad(row.Shown, 6) + "4.0 MiB/4.0 MiB",
            line.substr(0, line.find_last_not_of(' ') + 1))
            << row.Seconds;
        EXPECT_EQ(std::string::npos, line.find('%')) << line;
    }
    EXPECT_EQ("10.0.0.9: installing", cli::PlainLine(r));
}

// Frames redraw in place: back up over the last frame, clear each line, and wipe what a longer
// frame left; more cameras than the terminal has lines show those in flight and a count.
TEST(Progress, LiveViewRedrawsInPlace) {
    // Its stage is left at the default, which the view counts as waiting.
    Record waiting;
    waiting.Camera = {"10.0.0.1", 80, ""};
    Record reading = waiting;
    reading.Camera.Host = "10.0.0.2";
    reading.Phase = Stage::Reading;
    Record done = Site()[0];

    // The view remembers how many lines its last frame took, so the calls on it below depend on
    // their order. A new view has nothing to move back over, which is why the first frame holds no
    // cursor movement.
    cli::LiveView view;
    const std::string first = cli::LiveView().Frame({reading, done}, 40, 24);
    EXPECT_EQ("\x1b[2K" + cli::LiveLine(reading, 40) + "\n\x1b[2K" + cli::LiveLine(done, 40) + "\n",
              first);
    EXPECT_EQ(first, view.Frame({reading, done}, 40, 24));
    // From two lines to one: ESC[2F goes up two lines, ESC[2K clears each line before it is
    // written, and the second line is left blank. ESC[1F then steps back up over the blank line,
    // so the frame counts as one line and the next begins with ESC[1F.
    EXPECT_EQ("\x1b[2F\x1b[2K" + cli::LiveLine(done, 40) + "\n\x1b[2K\n\x1b[1F",
              view.Frame({done}, 40, 24));
    // Four lines of room: those in flight, then a count of the rest.
    const std::vector<Record> many{done, reading, waiting, reading, reading, done};
    // A height of 6 leaves four lines, too few for six cameras. The three being read take three of
    // them and the last holds the count of the two done and the one waiting.
    const std::string frame = view.Frame(many, 80, 6);
    EXPECT_EQ("\x1b[1F\x1b[2K" + cli::LiveLine(reading, 80) + "\n\x1b[2K" +
                  cli::LiveLine(reading, 80) + "\n\x1b[2K" + cli::LiveLine(reading, 80) +
                  "\n\x1b[2K2 done, 1 waiting\n",
              frame);
}

// A notice of the run goes above the cameras, escaped and cut to the width, and takes one of
// the lines the cameras had.
TEST(Progress, LiveViewShowsTheRunsNoticeAboveTheCameras) {
    Record reading;
    reading.Camera = {"10.0.0.2", 80, ""};
    reading.Phase = Stage::Reading;
    Record done = Site()[0];
    const std::string notice =
        "Outside the hours 22:00-05:00\x1b[2J: going on at 22:00 (in 3h 12m)";
    // The notice is escaped before it is cut, since escaping makes it longer. Cut to 20 characters
    // it reads "Outside the hours 22"; the whole escaped text has 67 and fits into a width of 80.
    const std::string escaped = cli::TerminalText(notice);
    EXPECT_EQ(std::string::npos, escaped.find('\x1b'));
    EXPECT_EQ("\x1b[2K" + std::string(cli::TextPrefix(escaped, 20)) + "\n\x1b[2K" +
                  cli::LiveLine(reading, 20) + "\n\x1b[2K" + cli::LiveLine(done, 20) + "\n",
              cli::LiveView().Frame({reading, done}, 20, 24, notice));
    // Three lines of room: the notice, one camera in flight, the count.
    EXPECT_EQ("\x1b[2K" + std::string(cli::TextPrefix(escaped, 80)) + "\n\x1b[2K" +
                  cli::LiveLine(reading, 80) + "\n\x1b[2K1 done, 0 waiting\n",
              cli::LiveView().Frame({reading, reading, done}, 80, 5, notice));
}

// Every write of the report is checked, and closing it too; EPIPE (a reader gone) is quiet.
TEST(ReportStream, AReportNotWrittenWholeEndsWithStatus4) {
    {
        // Linux fails writes to /dev/full with ENOSPC. Text this short would normally wait in the
        // stdio buffer, so Write can only report the failure here if it also flushes.
        FILE* full = std::fopen("/dev/full", "w");
        ASSERT_NE(nullptr, full);
        cli::ReportStream report(full);
        EXPECT_FALSE(report.Write("HOST  OUTCOME\n"));
        EXPECT_EQ(ENOSPC, report.Error());
        testing::internal::CaptureStderr();
        // The status passed in is success, and the failed write must replace it. The capture
        // starts before Finish because the message is printed there.
        EXPECT_EQ(cli::kExitNotWritten, report.Finish(cli::kExitSuccess));
        EXPECT_EQ("tarnwick-cli: report not written: No space left on device\n",
                  testing::internal::GetCapturedStderr());
    }
    {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        // With the read end closed before anything is written, the first write finds no reader.
        close(fds[0]);
        // Declares two structures, ignore and saved, both zeroed by empty braces; the first pair
        // of braces is merely spread over two lines.
        struct sigaction ignore {
        }, saved{};
        ignore.sa_handler = SIG_IGN;
        // By default SIGPIPE would end the whole test process at the write. Ignored, the write
        // fails with EPIPE and the stream can report it. The old action is kept in saved.
        sigaction(SIGPIPE, &ignore, &saved);
        // From here on the name pipe means this FILE and hides the function, which has already
        // been called above.
        FILE* pipe = fdopen(fds[1], "w");
        ASSERT_NE(nullptr, pipe);
        cli::ReportStream report(pipe);
        EXPECT_FALSE(report.Write("[]\n"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(cli::kExitNotWritten, report.Finish(cli::kExitSomeFailed));
        // The status still changes to the one for a report not written, but no message is printed.
        EXPECT_EQ("", testing::internal::GetCapturedStderr());
        // Put back only after Finish, because closing the stream may write again. Later tests then
        // run with the action they had before.
        sigaction(SIGPIPE, &saved, nullptr);
    }
    {
        // Written whole: the command's own status.
        testsupport::TempDir dir("cli-report");
        ASSERT_TRUE(dir.Valid());
        FILE* file = std::fopen(dir.File("report").c_str(), "w");
        ASSERT_NE(nullptr, file);
        cli::ReportStream report(file);
        EXPECT_TRUE(report.Write("a\n"));
        EXPECT_TRUE(report.Write("b\n"));
        // A failing status is used on purpose: it must come back unchanged, which shows that
        // Finish replaces it only when the report was not written.
        EXPECT_EQ(cli::kExitAllFailed, report.Finish(cli::kExitAllFailed));
        // Read only after Finish, when the report is complete on disk.
        std::ifstream in(dir.File("report"));
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ("a\nb\n", text.str());
    }
}

// A broadcast search that found nothing names each interface and broadcast address it tried,
// and the way to a camera no broadcast reaches.
TEST(DiscoverHint, NamesWhatWasTried) {
    // Builds one searched interface. inet_pton stores the address in network byte order, and its
    // result is not looked at because the addresses are valid literals from this test.
    auto outlet = [](const char* name, const char* broadcast) {
        discovery::Outlet o;
        o.Interface = name;
        inet_pton(AF_INET, broadcast, &o.Destination);
        return o;
    };
    // The same advice ends all three hints, whether or not there was an interface to search.
    const std::string way =
        "; --target ADDR[:PORT] reaches a camera on this machine or behind a router";
    EXPECT_EQ("no up, broadcast-capable IPv4 interface to search (loopback never is)" + way,
              cli::NothingFoundHint({}));
    EXPECT_EQ("no camera answered the broadcast through eth0 (192.168.1.255)" + way,
              cli::NothingFoundHint({outlet("eth0", "192.168.1.255")}));
    // Several interfaces are listed in the order given, with a comma between them and none after
    // the last.
    EXPECT_EQ(
        "no camera answered the broadcast through eth0 (10.2.0.255), wlan0 (172.16.7.255)" + way,
        cli::NothingFoundHint({outlet("eth0", "10.2.0.255"), outlet("wlan0", "172.16.7.255")}));
}

// A 401 adds what it means and whose account it was; nothing else changes a message.
TEST(Refusals, A401NamesTheAccountAndNothingElseChanges) {
    // Only a Failure with status 401 is extended. The account part depends on Maker and User: the
    // user admin is simply named, another user is called the admin account, and the maker flag
    // turns it into the maker account. An empty user gets its own wording so that no gap is left
    // in the sentence. A missing password changes nothing for a 403.
    const struct {
        Outcome Result;
        int Status;
        bool Maker;
        const char* User;
        const char* Message;
        bool NoPassword = false;
    } rows[] = {
        {Outcome::Failure, 401, false, "admin",
         "Read Camera info Fail: answer refused: wrong user or password (HTTP 401) for admin"},
        {Outcome::Failure, 401, false, "operator",
         "Read Camera info Fail: answer refused: wrong user or password (HTTP 401) for the "
         "admin account operator"},
        {Outcome::Failure, 401, true, "admin",
         "Read Camera info Fail: answer refused: wrong user or password (HTTP 401) for the "
         "maker account admin"},
        {Outcome::Failure, 401, true, "",
         "Read Camera info Fail: answer refused: wrong user or password (HTTP 401) with no "
         "user for the maker account"},
        // The record says the password was missing: so does the message, whatever the text.
        {Outcome::Failure, 401, false, "admin",
         "Read Camera info Fail: answer refused: no password set (HTTP 401) for admin", true},
        {Outcome::Failure, 401, true, "maker",
         "Read Camera info Fail: answer refused: no password set (HTTP 401) for the maker "
         "account maker",
         true},
        {Outcome::Failure, 403, false, "admin", "Read Camera info Fail: answer refused", true},
        {Outcome::Failure, 403, false, "admin", "Read Camera info Fail: answer refused"},
        {Outcome::Failure, 0, true, "maker", "Read Camera info Fail: answer refused"},
        {Outcome::Interrupted, 401, false, "admin", "Read Camera info Fail: answer refused"},
    };
    for (const auto& row : rows) {
        Record r;
        r.Result = row.Result;
        r.HttpStatus = row.Status;
        r.MakerAccount = row.Maker;
        r.User = row.User;
        r.NoPassword = row.NoPassword;
        // All the rows start from the same message, so the differences in the result come from the
        // other fields alone.
        r.Message = "Read Camera info Fail: answer refused";
        EXPECT_EQ(row.Message, cli::FailureMessage(r)) << row.Status << " " << row.User;
        // Explained must give the same text for a list of records as FailureMessage does for one.
        // at() throws, and so fails the test, if the record was dropped.
        EXPECT_EQ(row.Message, cli::Explained(std::vector<Record>{r}).at(0).Message);
    }
}

// What --resume makes of a camera's entries: done earlier, followed because its package may
// have arrived (and whether it surely did), or worked on afresh.
TEST(Resume, EachJournalStateDecidesTheCamerasWork) {
    // Maybe and Has are both cases where the camera is followed and not updated again from the
    // start. They differ in whether the journal proves that the package arrived.
    enum class Then { Afresh, Done, Maybe, Has };
    // An interruption leaves standing what was known before it, while a failure sends the camera
    // back to the start even after a delivery. The attempt numbers matter: a start of attempt 2
    // cancels the began of attempt 1, but in the last row a start of attempt 1 leaves the began of
    // attempt 2 in force.
    const struct {
        const char* What;
        std::vector<std::string> Events;  // "event[:attempt][:outcome]"
        Then Expected;
    } rows[] = {
        {"no entry", {}, Then::Afresh},
        {"started only", {"started"}, Then::Afresh},
        {"began only", {"started", "began"}, Then::Maybe},
        {"began, interrupted", {"started", "began", "outcome:1:interrupted"}, Then::Maybe},
        {"began, then a retry", {"started", "began", "started:2"}, Then::Afresh},
        {"began, failed", {"started", "began", "outcome:1:failure"}, Then::Afresh},
        {"delivered", {"started", "began", "delivered"}, Then::Has},
        {"delivered, interrupted", {"began", "delivered", "outcome:1:interrupted"}, Then::Has},
        {"sent (older runs)", {"started", "sent"}, Then::Has},
        {"success", {"began", "delivered", "outcome:1:success"}, Then::Done},
        {"current", {"started", "outcome:1:current"}, Then::Done},
        {"failure after delivery", {"began", "delivered", "outcome:1:failure"}, Then::Afresh},
        {"followed in a resume", {"began:2", "started:1"}, Then::Maybe},
    };
    for (const auto& row : rows) {
        std::vector<journal::Entry> entries;
        for (const std::string& text : row.Events) {
            journal::Entry e;
            e.Host = "cam1";
            e.Port = 80;
            // Without a colon find gives npos, and substr then takes the whole text as the name.
            // Such an entry keeps the default attempt number.
            const size_t colon = text.find(':');
            const std::string name = text.substr(0, colon);
            for (auto kind :
                 {journal::Event::Started, journal::Event::Began, journal::Event::Delivered,
                  journal::Event::Sent, journal::Event::Outcome}) {
                // The name is compared with what the journal itself calls each kind, so the rows
                // must use the journal's spelling. A name that matches none of the five would
                // leave Kind at its default without any error.
                if (name == journal::EventName(kind)) e.Kind = kind;
            }
            if (colon != std::string::npos) {
                // stoi stops at the first character that is no digit, so "1:interrupted" gives 1
                // and the outcome is cut out separately after the second colon.
                e.Attempt = std::stoi(text.substr(colon + 1));
                const size_t second = text.find(':', colon + 1);
                if (second != std::string::npos) e.Outcome = text.substr(second + 1);
            }
            e.Version = "SC-100-1.0.6";
            entries.push_back(e);
        }
        // Another camera's entries change nothing.
        journal::Entry other;
        // The foreign entry comes last and reports a success, the strongest case: if the host were
        // not compared, it would change the rows that are not done.
        other.Host = "cam2";
        other.Kind = journal::Event::Outcome;
        other.Outcome = "success";
        entries.push_back(other);
        journal::Contents contents;
        contents.Entries = entries;
        // settled is handed over with one slot for the single target, while earlier is handed over
        // empty and must come back with one slot for each target.
        std::vector<std::optional<fleet::Settled>> settled(1);
        std::vector<std::optional<fleet::Earlier>> earlier;
        cli::Resumed(contents, {fleet::Target{"cam1", 80, ""}}, settled, earlier);
        ASSERT_EQ(earlier.size(), 1u);
        // Settled is asked first, since a finished camera needs no further work. Only then does
        // earlier count: empty means starting afresh, and otherwise Delivered separates Has from
        // Maybe.
        const Then got = settled[0]              ? Then::Done
                         : !earlier[0]           ? Then::Afresh
                         : earlier[0]->Delivered ? Then::Has
                                                 : Then::Maybe;
        // Compared as integers so that a failure prints readable numbers for this local enum.
        EXPECT_EQ(static_cast<int>(row.Expected), static_cast<int>(got)) << row.What;
        if (earlier[0]) {
            // A camera that is followed must bring along the version from its journal entries.
            EXPECT_EQ(earlier[0]->Version, "SC-100-1.0.6") << row.What;
        }
    }
}

}  // namespace
