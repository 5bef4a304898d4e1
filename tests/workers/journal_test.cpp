// The rollout journal: texts read as a crash or a hand may leave them, entries written and read
// back, a journal taken up again after a torn line, failed writes, writers on several threads,
// and each camera's last state.
#include "workers/Journal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"

namespace {

using journal::Entry;
using journal::Event;

// "event host:port #attempt @line", one per entry, for tables.
std::vector<std::string> Summary(const journal::Contents& contents) {
    std::vector<std::string> out;
    for (const Entry& e : contents.Entries) {
        // The number after @ is the line in the file, counted from 1 and including headers, blank
        // lines and bad lines, so the tables also check that Parse keeps count across what it
        // skips.
        out.push_back(std::string(journal::EventName(e.Kind)) + " " + e.Host + ":" +
                      std::to_string(e.Port) + " #" + std::to_string(e.Attempt) + " @" +
                      std::to_string(e.Line));
    }
    return out;
}

// The three texts carry no newline, so a case decides how a line ends, or whether it ends. All
// three are cam1:80, attempt 1, which makes them one camera for LastStates.
const std::string kStarted =
    R"({"time":"2024-05-01T12:34:56.789Z","event":"started","host":"cam1","port":80,"attempt":1})";
const std::string kSent =
    R"({"time":"2024-05-01T12:35:00.001Z","event":"sent","host":"cam1","port":80,"attempt":1})";
const std::string kOutcome =
    R"({"time":"2024-05-01T12:36:00.000Z","event":"outcome","host":"cam1","port":80,"attempt":1,)"
    R"("outcome":"success","message":"Server result update success!"})";

// The port is pasted in without quotes, so a case can pass a number, a fraction or a quoted
// string. The last argument goes in before the closing brace and must bring its own leading comma;
// it may also repeat a key, as the case with a second "attempt" of 0 does.
std::string StartedOf(const std::string& host, const std::string& port, const std::string& more) {
    return R"({"time":"t","event":"started","host":")" + host + R"(","port":)" + port +
           R"(,"attempt":1)" + more + "}";
}

TEST(JournalRead, TakesWhatIsWholeAndSkipsTheRest) {
    // 8 << 20 is 8,388,608 bytes, used once as a valid message and once as a line that is not
    // JSON.
    const std::string huge(8 << 20, 'x');
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> entries;
        // Numbers, from 1, of the lines that are neither blank nor an entry. A torn last line is
        // not listed here; it is told by the flag below alone.
        std::vector<size_t> invalid;
        // True when the last line has no newline, even if its JSON is complete, or when it has one
        // but is not JSON. A last line that is valid JSON but no entry counts as invalid instead,
        // and blanks after the last newline count as neither.
        bool torn;
    };
    const std::vector<std::string> three = {"started cam1:80 #1 @1", "sent cam1:80 #1 @2",
                                            "outcome cam1:80 #1 @3"};
    const Case cases[] = {
        {"empty file", "", {}, {}, false},
        {"whole lines", kStarted + "\n" + kSent + "\n" + kOutcome + "\n", three, {}, false},
        {"CR LF", kStarted + "\r\n" + kSent + "\r\n" + kOutcome + "\r\n", three, {}, false},
        {"blank lines anywhere",
         "\n \t\r\n" + kStarted + "\n\n" + kSent + "\n" + kOutcome + "\n\n",
         {"started cam1:80 #1 @3", "sent cam1:80 #1 @5", "outcome cam1:80 #1 @6"},
         {},
         false},
        {"last line without its newline",
         kStarted + "\n" + kSent + "\n" + kOutcome,
         {"started cam1:80 #1 @1", "sent cam1:80 #1 @2"},
         {},
         true},
        {"last line cut short",
         kStarted + "\n" + kSent.substr(0, 30),
         {"started cam1:80 #1 @1"},
         {},
         true},
        {"last line not JSON",
         kStarted + "\n" + kSent.substr(0, 30) + "\n",
         {"started cam1:80 #1 @1"},
         {},
         true},
        {"last line of zeros",
         kStarted + "\n" + std::string(40, '\0') + "\n",
         {"started cam1:80 #1 @1"},
         {},
         true},
        {"only blanks after the newline", kStarted + "\n \r", {"started cam1:80 #1 @1"}, {}, false},
        {"garbage in the middle",
         kStarted + "\ngarbage\n" + kSent + "\n",
         {"started cam1:80 #1 @1", "sent cam1:80 #1 @3"},
         {2},
         false},
        {"a line cut off by an earlier run, ended by the next",
         kSent.substr(0, 30) + "\n" + kStarted + "\n",
         {"started cam1:80 #1 @2"},
         {1},
         false},
        {"JSON but no entry, last",
         kStarted + "\n" + R"({"event":"started"})" + "\n",
         {"started cam1:80 #1 @1"},
         {2},
         false},
        {"not objects",
         "[1,2]\n42\n\"text\"\nnull\n" + kStarted + "\n",
         {"started cam1:80 #1 @5"},
         {1, 2, 3, 4},
         false},
        {"fields of the wrong kind",
         StartedOf("a", "0", "") + "\n" + StartedOf("a", "65536", "") + "\n" +
             StartedOf("a", "\"80\"", "") + "\n" + StartedOf("a", "80.5", "") + "\n" +
             StartedOf("a", "-1", "") + "\n" + StartedOf("a", "18446744073709551696", "") + "\n" +
             StartedOf("", "80", "") + "\n" + StartedOf("a", "80", R"(,"attempt":0)") + "\n" +
             StartedOf("a", "80", R"(,"message":7)") + "\n" +
             R"({"time":"t","event":"restarted","host":"a","port":80,"attempt":1})" + "\n" +
             R"({"time":"t","event":"outcome","host":"a","port":80,"attempt":1})" + "\n" +
             StartedOf("a", "65535", R"(,"extra":{"kept":[1]})") + "\n",
         {"started a:65535 #1 @12"},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
         false},
        {"not UTF-8",
         StartedOf("cam\xff", "80", "") + "\n" + kStarted + "\n",
         {"started cam1:80 #1 @2"},
         {1},
         false},
        {"unicode",
         StartedOf("Kamera-S\xc3\xbc\x64-\\u2713", "80", "") + "\n",
         {"started Kamera-S\xc3\xbc\x64-\xe2\x9c\x93:80 #1 @1"},
         {},
         false},
        {"a huge entry",
         StartedOf("big", "80", R"(,"message":")" + huge + "\"") + "\n",
         {"started big:80 #1 @1"},
         {},
         false},
        {"a huge garbage line",
         huge + "\n" + kStarted + "\n",
         {"started cam1:80 #1 @2"},
         {1},
         false},
        {"deep nesting",
         std::string(100000, '[') + "\n" + kStarted + "\n",
         {"started cam1:80 #1 @2"},
         {1},
         false},
    };
    for (const Case& c : cases) {
        // The checks in the loop do not stop the test, so the trace is what tells which case a
        // failure belongs to.
        SCOPED_TRACE(c.what);
        const journal::Contents contents = journal::Parse(c.text);
        EXPECT_EQ(Summary(contents), c.entries);
        EXPECT_EQ(contents.InvalidLines, c.invalid);
        EXPECT_EQ(contents.TornTail, c.torn);
    }
    // Every field of an outcome.
    const journal::Contents one = journal::Parse(kOutcome + "\n");
    // An assertion rather than an expectation: the lines below index the first entry, which must
    // exist.
    ASSERT_EQ(one.Entries.size(), 1u);
    EXPECT_EQ(one.Entries[0].Time, "2024-05-01T12:36:00.000Z");
    EXPECT_EQ(one.Entries[0].Outcome, "success");
    EXPECT_EQ(one.Entries[0].Message, "Server result update success!");
    // A key missing from the line reads as an empty string, not as an error.
    EXPECT_EQ(one.Entries[0].Version, "");
}

// Journals written before outcomes carried a reason still read, and resume from them.
TEST(JournalRead, AnOutcomeWithoutAReasonStillReads) {
    const journal::Contents contents = journal::Parse(kStarted + "\n" + kOutcome + "\n");
    ASSERT_EQ(2u, contents.Entries.size());
    EXPECT_EQ("success", contents.Entries[1].Outcome);
    EXPECT_EQ("", contents.Entries[1].Reason);
    // Both entries are for cam1:80, so they fold into one state, and its outcome is set although
    // it has no reason.
    const auto states = journal::LastStates(contents.Entries);
    ASSERT_EQ(1u, states.size());
    ASSERT_TRUE(states[0].LastOutcome);
}

// The packages a catalog run sent and the wave come after every older field, only when set;
// older outcomes (without them) read as empty.
TEST(JournalRead, PackagesAndWaveComeLastAndReadBack) {
    // Port and Attempt keep their defaults. Those must be values that Parse accepts, since a port
    // or an attempt of 0 would make the line invalid and the comparison below would fail.
    Entry entry;
    entry.Time = "t";
    entry.Kind = Event::Outcome;
    entry.Host = "cam1";
    entry.Outcome = "success";
    entry.Reason = "ok";
    entry.Package = "a.pck, b.pck";
    const std::string line = journal::FormatLine(entry);
    // The closing brace in the searched text proves that the package is the last key and that the
    // empty Wave was left out.
    EXPECT_NE(std::string::npos, line.find(R"("reason":"ok","package":"a.pck, b.pck"})")) << line;
    // FormatLine ends its line itself; without that newline the two outcomes would run together
    // into one bad line.
    const journal::Contents contents = journal::Parse(line + kOutcome + "\n");
    ASSERT_EQ(2u, contents.Entries.size());
    // Parse fills in the line number and the comparison of entries covers it, so the expected
    // entry needs it too.
    entry.Line = 1;
    EXPECT_EQ(entry, contents.Entries[0]);
    EXPECT_EQ("", contents.Entries[1].Package);
    EXPECT_EQ("", contents.Entries[1].Wave);
}

TEST(JournalTime, UtcWithMilliseconds) {
    using std::chrono::milliseconds;
    // 7 ms must be padded to .007. One millisecond before the epoch must round down to the second
    // before, giving 59.999, where rounding toward zero would leave a negative fraction.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1714566896789, "2024-05-01T12:34:56.789Z"},
        {1714566896007, "2024-05-01T12:34:56.007Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(journal::FormatTime(std::chrono::system_clock::time_point(milliseconds(ms))),
                  text);
    }
}

// Binary mode keeps the bytes as they are on disk, which the comparisons with carriage returns and
// torn text rely on. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixed time makes written entries comparable with what is read back. Port 8080 differs from
// the 80 in the raw texts above, so a summary shows which entries came through the writer.
Entry Make(Event kind, const std::string& host, int attempt) {
    Entry e;
    e.Time = "2024-05-01T12:00:00.000Z";
    e.Kind = kind;
    e.Host = host;
    e.Port = 8080;
    e.Attempt = attempt;
    // An outcome line without an outcome value is invalid, so this kind has to fill it in; the
    // other kinds leave these fields empty.
    if (kind == Event::Outcome) {
        e.Outcome = "failure";
        e.Message = "Connect Camera Fail!";
        e.Version = "SC-100-1.0.6";
        e.VersionAfter = "SC-100-1.0.7";
        e.Product = "SC-100";
        e.Build = "1.0.7";
        e.Reason = "connect_failed";
    }
    return e;
}

TEST(JournalWrite, EachEntryIsOneLineThatReadsBack) {
    const testsupport::TempDir dir("journal-test");
    const std::string path = dir.File("run.journal");
    journal::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: a new journal can be read and
    // written by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A camera's text may hold anything: line breaks, escapes for the terminal, bytes that are
    // not UTF-8 (written as U+FFFD).
    Entry odd = Make(Event::Outcome, "cam\n2", 2);
    odd.Message = "line\nbreak\r\x1b[31mred\x01 \xff end";
    Entry stamped = Make(Event::Started, "cam3", 1);
    // An empty time asks the writer to stamp the entry itself when it is appended.
    stamped.Time.clear();
    const auto before = std::chrono::system_clock::now();
    for (const Entry& e : {Make(Event::Started, "cam1", 1), Make(Event::Sent, "cam1", 1),
                           Make(Event::Outcome, "cam1", 1), odd, stamped}) {
        ASSERT_TRUE(writer.Append(e, error)) << error;
    }
    writer.Close();
    // Appending after Close must fail and add nothing; the line count below would show a seventh
    // line otherwise.
    EXPECT_FALSE(writer.Append(odd, error));

    const std::string text = ReadAll(path);
    // One header and five entries. The line breaks inside the odd host and message must have been
    // escaped, or the count would be higher.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);  // the header first
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    // The reason after the fields an outcome had before it.
    EXPECT_NE(text.find(R"("build":"1.0.7","reason":"connect_failed"})"), std::string::npos);
    const journal::Contents contents = journal::Parse(text);
    EXPECT_TRUE(contents.InvalidLines.empty());
    EXPECT_FALSE(contents.TornTail);
    ASSERT_EQ(contents.Entries.size(), 5u);
    // The stamped entry is left out because its time is not known beforehand; it is checked by
    // itself further down.
    std::vector<Entry> expected = {Make(Event::Started, "cam1", 1), Make(Event::Sent, "cam1", 1),
                                   Make(Event::Outcome, "cam1", 1), odd};
    // The lone byte FF comes back as EF BF BD, the UTF-8 form of U+FFFD. The line breaks, the
    // escape and the 01 byte come back unchanged.
    expected[3].Message = "line\nbreak\r\x1b[31mred\x01 \xef\xbf\xbd end";
    for (size_t i = 0; i < expected.size(); ++i) {
        expected[i].Line = i + 2;
        EXPECT_EQ(contents.Entries[i], expected[i]) << i;
    }
    // The writer's own time: now, in UTC with milliseconds.
    const std::string& time = contents.Entries[4].Time;
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << time;
    // The format has a fixed width with the largest unit first, so comparing the strings compares
    // the times. The lower bound has a second of slack.
    EXPECT_GE(time, journal::FormatTime(before - std::chrono::seconds(1)));
    EXPECT_LE(time, journal::FormatTime(std::chrono::system_clock::now()));
}

TEST(JournalWrite, TakesUpAJournalAfterATornLine) {
    const testsupport::TempDir dir("journal-test");
    // A whole header, a whole entry, then the first 25 bytes of another with no newline, as an
    // interrupted write would leave it.
    const std::string torn =
        journal::FormatHeader(journal::Header{}) + kStarted + "\n" + kSent.substr(0, 25);
    const std::string path = dir.Write("run.journal", torn);
    // Set with chmod because the umask does not affect it, and different from the 0600 of a new
    // journal, so a mode changed by Open would show.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    journal::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    ASSERT_TRUE(writer.Append(Make(Event::Started, "cam2", 1), error)) << error;
    writer.Close();
    const std::string text = ReadAll(path);
    // The old bytes stay untouched and one newline follows them. Without it the new entry would be
    // joined to the fragment and both would be lost to Parse.
    EXPECT_EQ(text.substr(0, torn.size() + 1), torn + "\n");  // kept, and ended
    const journal::Contents contents = journal::Parse(text);
    EXPECT_EQ(Summary(contents),
              (std::vector<std::string>{"started cam1:80 #1 @2", "started cam2:8080 #1 @4"}));
    EXPECT_EQ(contents.InvalidLines, std::vector<size_t>{3});
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // an existing journal keeps its mode
}

TEST(JournalWrite, RefusesWhatItCannotWriteAndSaysWhy) {
    const testsupport::TempDir dir("journal-test");
    // Opening a FIFO for writing normally waits for a reader, and there is none here, so the case
    // also requires Open to return instead of hanging.
    const std::string fifo = dir.File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string real = dir.Write("real.journal", "");
    const std::string link = dir.File("link.journal");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The length is given because the text holds zero bytes, at which a plain C string would end.
    // The literal is split after \x7f so that the E of ELF is not taken as a hex digit.
    const std::string junk = dir.Write("junk", std::string("\x7f"
                                                           "ELF\x02\x01\0\0\n\x93\n",
                                                           11));
    // Unlike the journal taken up after a torn line, this one has no whole first line. A cut
    // header does not identify a journal, so the file is refused, not repaired.
    const std::string torn = dir.Write("torn", "{\"journal\":\"tarnw");
    // Its entry is valid but no header comes before it, which gets a message of its own rather
    // than the one for files that are not journals.
    const std::string older = dir.Write("older.journal", kStarted + "\n");
    const std::pair<std::string, std::string> cases[] = {
        {link,
         "cannot open the journal " + link + ": it is a symbolic link, which is not followed"},
        {junk, "the file " + junk + " is not a journal; it is left as it is"},
        {torn, "the file " + torn + " is not a journal; it is left as it is"},
        {older, "the journal " + older +
                    " has no header naming its package (an older journal); it is left as it is: "
                    "start a new one"},
        {dir.File("missing/run.journal"), "cannot open the journal " +
                                              dir.File("missing/run.journal") +
                                              ": No such file or directory"},
        {dir.Path().string(),
         "cannot open the journal " + dir.Path().string() + ": Is a directory"},
        {fifo, "cannot open the journal " + fifo + ": not a regular file"},
    };
    for (const auto& [path, message] : cases) {
        journal::Writer writer;
        std::string error;
        EXPECT_FALSE(writer.Open(path, error));
        EXPECT_EQ(error, message);
        EXPECT_FALSE(writer.IsOpen());
    }
    EXPECT_EQ(ReadAll(real), "");  // nothing written through the link
    EXPECT_EQ(ReadAll(older), kStarted + "\n");
    // A writer that was never opened must fail with a message, not write to some stray descriptor.
    journal::Writer unopened;
    std::string error;
    EXPECT_FALSE(unopened.Append(Make(Event::Started, "cam1", 1), error));
    EXPECT_EQ(error, "the journal is not open");
}

// The header names the package by its SHA-256; a journal of another package is not taken up.
TEST(JournalWrite, OneJournalServesOnePackage) {
    const testsupport::TempDir dir("journal-test");
    // The two packages have the same size and differ in their last byte, so size alone cannot tell
    // them apart.
    const std::string a = dir.Write("fw-a.pck", "abc");
    const std::string b = dir.Write("fw-b.pck", "abd");
    journal::Header ha;
    journal::Header hb;
    std::string error;
    ASSERT_TRUE(journal::DescribePackage(a, "2.1", ha, error)) << error;
    ASSERT_TRUE(journal::DescribePackage(b, "", hb, error)) << error;
    // This is the well-known SHA-256 test vector for the three bytes "abc".
    EXPECT_EQ(ha.Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(ha.File, "fw-a.pck");
    EXPECT_EQ(ha.Size, 3u);
    EXPECT_EQ(journal::PackageName(ha), "fw-a.pck (sha256 ba7816bf8f01)");
    // hb is used again below, where the message must still name fw-b.pck, so a failed call may not
    // wipe the file name already in it.
    EXPECT_FALSE(journal::DescribePackage(dir.File("none.pck"), "", hb, error));

    const std::string path = dir.File("run.journal");
    journal::Contents contents;
    {
        // This writer ends with the block, before the same journal is opened again.
        journal::Writer writer;
        ASSERT_EQ(writer.Open(path, ha, contents, error), journal::Writer::Opened::Yes) << error;
        ASSERT_TRUE(writer.Append(Make(Event::Began, "cam1", 1), error)) << error;
    }
    journal::Writer writer;
    // The caller gets a value of its own for another package, apart from the error text, and can
    // act on it without reading the message.
    EXPECT_EQ(writer.Open(path, hb, contents, error), journal::Writer::Opened::OtherPackage);
    EXPECT_EQ(error, "the journal " + path +
                         " is for the package fw-a.pck (sha256 ba7816bf8f01), not fw-b.pck "
                         "(sha256 " +
                         hb.Sha256.substr(0, 12) + ")");
    EXPECT_FALSE(writer.IsOpen());
    // The same writer opens the journal after the refusal, so a refused Open must leave it fit for
    // another try. The entry read back also shows that the refusal left the file's contents
    // usable.
    ASSERT_EQ(writer.Open(path, ha, contents, error), journal::Writer::Opened::Yes) << error;
    ASSERT_TRUE(contents.Head.has_value());
    EXPECT_EQ(contents.Head->Sha256, ha.Sha256);
    // The version was given to DescribePackage, written in the header by the first writer and read
    // back here from the file.
    EXPECT_EQ(contents.Head->ExpectVersion, "2.1");
    EXPECT_EQ(Summary(contents), std::vector<std::string>{"began cam1:8080 #1 @2"});
    // A header anywhere but first is no entry.
    const journal::Contents twice =
        journal::Parse(journal::FormatHeader(ha) + journal::FormatHeader(hb));
    EXPECT_EQ(twice.Head, ha);
    // The second header is valid JSON on an ended last line, so it is reported as invalid and not
    // as a torn tail.
    EXPECT_EQ(twice.InvalidLines, std::vector<size_t>{2});
}

TEST(JournalWrite, AFailedWriteIsReportedAndEndsTheJournal) {
    const testsupport::TempDir dir("journal-test");
    const std::string path = dir.File("run.journal");
    journal::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    ASSERT_TRUE(writer.Append(Make(Event::Started, "cam1", 1), error)) << error;
    // The limit set below applies to the size of the whole file, not to its growth, so the present
    // size has to be known.
    const off_t size = static_cast<off_t>(ReadAll(path).size());
    // A full disk, as far as this process goes: the file may grow by 20 bytes only, and the
    // write past that fails (EFBIG) instead of ending the process with SIGXFSZ.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the process raise
    // the soft one again without privileges.
    rlimit small = old;
    small.rlim_cur = static_cast<rlim_t>(size + 20);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked after the limit is restored. A failed assertion here would
    // return with the limit and the ignored signal still in force for later tests.
    const bool appended = writer.Append(Make(Event::Outcome, "cam1", 1), error);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(appended);
    EXPECT_EQ(error, "cannot write the journal " + path + ": File too large");
    // Nothing more after a torn line, even with room again.
    error.clear();
    // The writer remembers its failure and repeats the first error. An entry written now would be
    // joined to the fragment left by the failed write.
    EXPECT_FALSE(writer.Append(Make(Event::Started, "cam2", 1), error));
    EXPECT_EQ(error, "cannot write the journal " + path + ": File too large");
    const journal::Contents contents = journal::Parse(ReadAll(path));
    EXPECT_EQ(Summary(contents), std::vector<std::string>{"started cam1:8080 #1 @2"});
    // The part of the outcome that fitted is still there as an unended last line, and the entry
    // before it reads back whole.
    EXPECT_TRUE(contents.TornTail);
}

TEST(JournalWrite, WritersOnSeveralThreadsKeepWholeLines) {
    const testsupport::TempDir dir("journal-test");
    const std::string path = dir.File("run.journal");
    journal::Writer writer;
    std::string error;
    ASSERT_TRUE(writer.Open(path, error)) << error;
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed. Elements of a vector<bool>
    // could share a byte and would not allow this.
    std::vector<int> failures(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            Entry e = Make(Event::Outcome, "cam" + std::to_string(t), 1);
            // 5000 copies of one letter per thread make any mixing of two writes visible in the
            // message or as a broken line.
            e.Message = std::string(5000, static_cast<char>('a' + t));
            for (int i = 1; i <= kEach; ++i) {
                e.Attempt = i;
                std::string why;
                if (!writer.Append(e, why)) ++failures[t];
            }
        });
    }
    // The threads use the writer and the counters by reference, so they must be done before the
    // file is read and these locals go away.
    for (auto& t : threads) t.join();
    const journal::Contents contents = journal::Parse(ReadAll(path));
    EXPECT_TRUE(contents.InvalidLines.empty());
    EXPECT_FALSE(contents.TornTail);
    ASSERT_EQ(contents.Entries.size(), static_cast<size_t>(kThreads * kEach));
    // The order between threads is left open; within one thread the attempts must come as 1, 2, up
    // to 25. This holds the attempt expected next for each thread.
    std::vector<int> next(kThreads, 1);  // each thread's entries in its order
    for (const Entry& e : contents.Entries) {
        // The thread number is the last digit of the host, which works for up to ten threads. It
        // is checked before it is used as an index.
        const int t = e.Host.back() - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << e.Host;
        EXPECT_EQ(e.Attempt, next[t]++);
        EXPECT_EQ(e.Message, std::string(5000, static_cast<char>('a' + t)));
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

TEST(JournalStates, EachCamerasLastStateInTheOrderTheyCame) {
    Entry success = Make(Event::Outcome, "cam1", 1);
    success.Outcome = "success";
    // The same host on port 80 instead of 8080 must count as a different camera, because a state
    // belongs to host and port together.
    Entry sameNameOtherPort = Make(Event::Started, "cam1", 1);
    sameNameOtherPort.Port = 80;
    const std::vector<Entry> entries = {
        Make(Event::Started, "cam1", 1), Make(Event::Started, "cam2", 1), success,
        Make(Event::Sent, "cam2", 1),    Make(Event::Started, "cam1", 2), sameNameOtherPort,
    };
    const auto states = journal::LastStates(entries);
    // Six entries give three states, in the order the cameras first appear: cam1:8080, cam2:8080,
    // cam1:80.
    ASSERT_EQ(states.size(), 3u);
    EXPECT_EQ(states[0].Host, "cam1");
    EXPECT_EQ(states[0].Port, 8080);
    EXPECT_EQ(states[0].Last, entries[4]);  // a second attempt begun after the success
    // A later start does not clear the earlier outcome, so a caller can see both that an attempt
    // is under way and how the one before it ended.
    EXPECT_EQ(states[0].LastOutcome, success);
    EXPECT_EQ(states[1].Host, "cam2");
    EXPECT_EQ(states[1].Last, entries[3]);
    // cam2 got as far as sent, so it has a last entry but no outcome, which is told apart from an
    // outcome with empty fields.
    EXPECT_EQ(states[1].LastOutcome, std::nullopt);
    EXPECT_EQ(states[2].Port, 80);
    EXPECT_EQ(states[2].Last, sameNameOtherPort);
    EXPECT_TRUE(journal::LastStates({}).empty());
}

}  // namespace
