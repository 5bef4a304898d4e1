/*
 * Reads a YAML list of camera update packages, refuses the whole list on any fault, and answers
 * which package a camera of a given product and version takes next. Load reads the file within a
 * size limit and hands the text to Parse, which checks the bytes, screens the YAML events, builds
 * the nodes, checks each entry, compares the entries in pairs and last opens the package files.
 * Faults gathers the complaints with their lines; entries_ is filled only when there are none.
 * For, IsCurrent and Path answer from entries_, and the pointers For and Path return point into
 * it, so another Load or Parse makes them invalid.
 */
#include "workers/Catalog.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "camera/Digest.h"

namespace fleet {

namespace {

// The limits count bytes. The product limit also bounds the table in PatternsIntersect: two
// patterns of 128 need 129 * 129 = 16641 cells.
constexpr size_t kMaxProduct = 128;
constexpr size_t kMaxVersion = 64;
constexpr size_t kMaxFileName = 4096;
constexpr int kMaxDepth = 8;  // a catalog needs 3: the top map, the list, an entry

// Text from the catalog as an error may show it: printable ASCII kept, every other byte as \xNN,
// long text cut.
std::string Quote(std::string_view text) {
    // The cut counts bytes of the input, not of the result: 80 control bytes still come out as 320
    // characters.
    constexpr size_t kShown = 80;
    std::string quoted = "\"";
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The quote and the backslash are escaped as well, so the closing quote and each \x in the
        // result are unambiguous: a tab becomes \x09, a quote \x22.
        if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
            quoted += text[i];
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            quoted += escaped;
        }
    }
    if (text.size() > kShown) quoted += "...";
    return quoted + "\"";
}

// yaml-cpp's messages are its own fixed words, but never trust them to be printable.
std::string Printable(std::string_view text) {
    std::string out;
    // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
    // it is unsigned they fail the second. Both ways they become a question mark.
    for (const char c : text) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    return out;
}

// Collects complaints so that one load can report many of them. After Catalog::MaxErrors it only
// counts, which bounds the list however broken the catalog is.
class Faults {
  public:
    explicit Faults(std::string name) : name_(std::move(name)) {}
    // line 0: the catalog as a whole.
    void Add(int line, const std::string& what) {
        if (errors_.size() < Catalog::MaxErrors) {
            errors_.push_back(line > 0 ? name_ + ":" + std::to_string(line) + ": " + what
                                       : name_ + ": " + what);
        } else {
            ++left_;
        }
    }
    bool Any() const { return !errors_.empty(); }
    // Hands the list over, with one extra line for what was only counted, so the result can hold
    // MaxErrors + 1 strings. Call it once, at the end: the list is moved out and the count is not
    // reset.
    std::vector<std::string> Take() {
        if (left_ > 0) errors_.push_back(name_ + ": and " + std::to_string(left_) + " more");
        return std::move(errors_);
    }

  private:
    std::string name_;
    std::vector<std::string> errors_;
    size_t left_ = 0;
};

// yaml-cpp counts lines from 0, people from 1. A null mark gives 0, which Faults::Add takes to
// mean the catalog as a whole.
int LineOf(const YAML::Mark& mark) {
    return mark.is_null() ? 0 : mark.line + 1;
}

// The line and column (from 1) of the first byte that is not valid UTF-8 or is a control
// character other than tab, CR and LF; 0 when there is none.
int BadByteLine(std::string_view text, std::string& what) {
    // Only LF advances the count, so a CR LF pair counts as one line. The column is not reported;
    // what receives words that complete "the catalog holds ...".
    int line = 1;
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') {
            ++line, ++i;
            continue;
        }
        if (b < 0x80) {
            if ((b < 0x20 && b != '\t' && b != '\r') || b == 0x7f) {
                what = b == 0 ? "a NUL byte" : "a control character";
                return line;
            }
            ++i;
            continue;
        }
        // The lead byte gives the length, its payload bits and the smallest code that needs that
        // length. For E2 82 AC the length is 3 and code goes 0x2, 0x82, 0x20AC, which is at least
        // 0x800 and so accepted.
        size_t length = 0;
        uint32_t min = 0;
        uint32_t code = 0;
        if ((b & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = b & 0x07;
        } else {
            what = "bytes that are not UTF-8";
            return line;
        }
        // Checked before the continuation bytes are read, so a sequence cut off by the end of the
        // text is refused and not read past.
        if (i + length > text.size()) {
            what = "bytes that are not UTF-8";
            return line;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if ((c & 0xC0) != 0x80) {
                what = "bytes that are not UTF-8";
                return line;
            }
            code = (code << 6) | (c & 0x3F);
        }
        // The minimum refuses overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and
        // codes above 0x10FFFF are not valid UTF-8 either.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            what = "bytes that are not UTF-8";
            return line;
        }
        i += length;
    }
    return 0;
}

// The first pass over the events: refuses anchors and aliases (the catalog has no use for them,
// and an alias bomb would multiply the work), nesting deeper than a catalog needs (before the
// parser recurses far), and more than one document.
struct Refused {
    // Thrown by Screen through the parser and caught in Parse. It is not derived from
    // YAML::Exception, so Parse can report its words as they stand instead of as a parser's
    // complaint.
    YAML::Mark Mark;
    std::string What;
};

// Builds nothing: it only looks at the events and throws Refused at the first one that is not
// allowed. Parse runs it over the text before YAML::Load builds any nodes.
class Screen : public YAML::EventHandler {
  public:
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    // A null can carry an anchor too, so it gets the same check as scalars, lists and maps.
    void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { Anchor(mark, anchor); }
    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override {
        throw Refused{mark, "aliases (*name) are not allowed"};
    }
    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  const std::string&) override {
        Anchor(mark, anchor);
    }
    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        Enter(mark, anchor);
    }
    void OnSequenceEnd() override { --depth_; }
    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                    YAML::EmitterStyle::value) override {
        Enter(mark, anchor);
    }
    void OnMapEnd() override { --depth_; }
    void OnAnchor(const YAML::Mark& mark, const std::string&) override {
        throw Refused{mark, "anchors (&name) are not allowed"};
    }

  private:
    static void Anchor(const YAML::Mark& mark, YAML::anchor_t anchor) {
        if (anchor != YAML::NullAnchor) throw Refused{mark, "anchors (&name) are not allowed"};
    }
    // Lists and maps share one depth, raised here and lowered by the two End events. The top map,
    // the list and an entry reach 3; the ninth level open at once is refused.
    void Enter(const YAML::Mark& mark, YAML::anchor_t anchor) {
        Anchor(mark, anchor);
        if (++depth_ > kMaxDepth) throw Refused{mark, "lists and maps nest too deep"};
    }
    int depth_ = 0;
};

// A hint for YAML's own complaint when the line holds an unquoted range such as
// "from: >= 1.5.0", which YAML takes for the start of a folded block.
std::string UnquotedRangeHint(std::string_view text, int line) {
    size_t at = 0;
    for (int i = 1; i < line && at != std::string_view::npos; ++i) {
        at = text.find('\n', at);
        if (at != std::string_view::npos) ++at;
    }
    if (line < 1 || at == std::string_view::npos) return {};
    // On the last line find gives npos, and substr then cuts the huge count down to what is left.
    std::string_view rest = text.substr(at, text.find('\n', at) - at);
    auto skipBlanks = [&] {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
    };
    skipBlanks();
    // An entry may open with this key, so a list dash is skipped first: "  - from: >= 1.5.0" is
    // reduced to "from: >= 1.5.0", and after the key the text starts with the > that brings the
    // hint.
    if (rest.starts_with("- ")) rest.remove_prefix(2), skipBlanks();
    if (!rest.starts_with("from:")) return {};
    rest.remove_prefix(5);
    skipBlanks();
    if (!rest.starts_with('>') && !rest.starts_with('|')) return {};
    return " (a range starting with > must be quoted: from: \">= 1.5.0\")";
}

bool IsVersionChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_' || c == '+' || c == '~';
}

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What is wrong with a product pattern, or empty.
std::string ProductProblem(const std::string& product) {
    // Only the first problem found is returned. The length comes before the character checks, so
    // that long text is not scanned.
    if (product.empty()) return "product is empty";
    if (product.size() > kMaxProduct) {
        return "product is longer than " + std::to_string(kMaxProduct) + " characters";
    }
    for (const char c : product) {
        if (c < 0x20 || c >= 0x7f) return "product " + Quote(product) + " is not printable ASCII";
        // These characters are special to fnmatch, which Matches uses, but PatternsIntersect knows
        // only the star and the question mark. Letting them in would make the two disagree about
        // which products a pattern covers.
        if (c == '[' || c == ']' || c == '\\') {
            return "product " + Quote(product) + " holds '" + std::string(1, c) +
                   "' (only * and ? are wildcards)";
        }
    }
    return {};
}

std::string VersionProblem(const std::string& version) {
    if (version.empty()) return "version is empty";
    if (version.size() > kMaxVersion) {
        return "version is longer than " + std::to_string(kMaxVersion) + " characters";
    }
    // CompareVersions is later called on this text to order packages, so a version is held to a
    // numbered form before an entry is kept.
    if (!camera::IsNumberedVersion(version)) {
        return "version " + Quote(version) + " does not start with a digit";
    }
    if (!std::all_of(version.begin(), version.end(), IsVersionChar)) {
        return "version " + Quote(version) +
               " holds a character other than letters, digits and . - _ + ~";
    }
    return {};
}

// Checks the package file; the hash too when sha256 is given. Empty when it is sound.
std::string FileProblem(const Catalog::Entry& entry) {
    const std::string path = entry.Path.string();
    const std::string named = "file " + Quote(entry.File);
    // O_NONBLOCK keeps the open from hanging on a FIFO that nobody writes to, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The fstat below then refuses both, on the
    // descriptor just opened rather than by looking the path up again.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return named + ": " + std::strerror(errno);
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return named + " is not a regular file";
    }
    if (info.st_size == 0) {
        close(fd);
        return named + " is empty";
    }
    // The hash is optional in the catalog. Without it the file is only known to open, to be
    // regular and not to be empty.
    if (entry.Sha256.empty()) {
        close(fd);
        return {};
    }
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                         &EVP_MD_CTX_free);
    // A context that could not be created leaves ok false. The loop is then skipped, and the test
    // after it stops at !ok before it would use the null pointer.
    bool ok = digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) == 1;
    // Hashed in blocks of 64 KiB, so memory use does not grow with the package.
    std::vector<char> block(65536);
    while (ok) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so it is saved first.
            const int error = errno;
            close(fd);
            return named + ": " + std::strerror(error);
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(digest.get(), block.data(), static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(digest.get(), md, &length) != 1)
        return named + ": cannot hash it";
    const std::string actual = camera::LowerHex(md, length);
    // A plain comparison is enough because Parse has already turned the listed hash to lower case.
    if (actual != entry.Sha256) {
        return named + " has the SHA-256 " + actual + ", not " + entry.Sha256 + " as listed";
    }
    return {};
}

// Flags of 0 give the slash and a leading dot no special treatment, so a star matches them as
// well. A result other than 0, an fnmatch error included, counts as no match.
bool Matches(const std::string& pattern, std::string_view product) {
    // c_str would end at the NUL, and a product with more text behind it would match on its first
    // part alone.
    if (product.find('\0') != std::string_view::npos) return false;
    return fnmatch(pattern.c_str(), std::string(product).c_str(), 0) == 0;
}

}  // namespace

// For AB* and *C the pairs run (0,0), (1,0), (2,0), (2,1), (2,2), (3,2): A and B are taken by the
// second star, C by the first, and both ends are reached, so ABC fits both. For AB and A?C it
// stops at (2,2) with C still to match, so they share no product.
bool Catalog::PatternsIntersect(std::string_view a, std::string_view b) {
    // Which pairs of positions (i in a, j in b) some common prefix of a product can reach; the
    // patterns intersect when both ends are reached together.
    const size_t n = a.size(), m = b.size();
    // One cell for each pair of positions, ends included. A pair enters the work list only once,
    // so the search ends after at most (n + 1) * (m + 1) steps, however many stars there are.
    std::vector<char> seen((n + 1) * (m + 1), 0);
    std::vector<std::pair<size_t, size_t>> work{{0, 0}};
    seen[0] = 1;
    auto visit = [&](size_t i, size_t j) {
        char& s = seen[i * (m + 1) + j];
        if (!s) {
            s = 1;
            work.emplace_back(i, j);
        }
    };
    while (!work.empty()) {
        const auto [i, j] = work.back();
        work.pop_back();
        if (i == n && j == m) return true;
        if (i < n && a[i] == '*') visit(i + 1, j);  // the star matches nothing more
        if (j < m && b[j] == '*') visit(i, j + 1);
        // Two stars facing each other need no shared character: stepping past either one, as
        // above, leads to every case that matters.
        if (i < n && j < m && !(a[i] == '*' && b[j] == '*')) {
            // One character both can take: a star stays where it is.
            const bool wildA = a[i] == '*' || a[i] == '?';
            const bool wildB = b[j] == '*' || b[j] == '?';
            if (wildA || wildB || a[i] == b[j]) {
                // A star stays so that it can take more characters, while a letter or a question
                // mark is used up. One star facing a letter moves only the letter's side.
                visit(a[i] == '*' ? i : i + 1, b[j] == '*' ? j : j + 1);
            }
        }
    }
    return false;
}

// Replaces what was loaded before, also on failure: entries_ is then empty and errors_ says why.
bool Catalog::Load(const std::filesystem::path& file) {
    entries_.clear();
    errors_.clear();
    const std::string name = file.string();
    Faults faults(name);
    // The same flags as for a package file, so a FIFO under the catalog's name is refused by fstat
    // and does not block the open.
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info {};
    if (fd < 0) {
        faults.Add(0, std::string("cannot read the catalog: ") + std::strerror(errno));
    } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        faults.Add(0, "the catalog is not a regular file");
    } else if (static_cast<uint64_t>(info.st_size) > MaxBytes) {
        faults.Add(0, "the catalog is larger than " + std::to_string(MaxBytes) + " bytes");
    }
    std::string text;
    if (!faults.Any()) {
        // Never more than the limit, should the file grow while it is read.
        std::vector<char> block(65536);
        // The size from fstat is only a first look. The loop stops once the text has passed the
        // limit, by one block at most, and the check after it reports that.
        while (text.size() <= MaxBytes) {
            const ssize_t n = read(fd, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                faults.Add(0, std::string("cannot read the catalog: ") + std::strerror(errno));
                break;
            }
            if (n == 0) break;
            text.append(block.data(), static_cast<size_t>(n));
        }
        if (text.size() > MaxBytes) {
            faults.Add(0, "the catalog is larger than " + std::to_string(MaxBytes) + " bytes");
        }
    }
    if (fd >= 0) close(fd);
    if (faults.Any()) {
        errors_ = faults.Take();
        return false;
    }
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent path. The dot makes the package files relative to the
    // current folder, where the catalog itself was found.
    if (folder.empty()) folder = ".";
    return Parse(text, name, folder);
}

bool Catalog::Parse(std::string_view text, const std::string& name,
                    const std::filesystem::path& folder) {
    entries_.clear();
    errors_.clear();
    Faults faults(name);
    std::vector<Entry> entries;
    // The single way out on failure: entries_ stays empty as cleared above, since the entries are
    // gathered in a local list.
    auto fail = [&] {
        errors_ = faults.Take();
        return false;
    };

    if (text.size() > MaxBytes) {
        faults.Add(0, "the catalog is larger than " + std::to_string(MaxBytes) + " bytes");
        return fail();
    }
    std::string what;
    // Runs before yaml-cpp sees the text, so the parser is only given valid UTF-8 without stray
    // control characters.
    if (const int line = BadByteLine(text, what); line > 0) {
        faults.Add(line, "the catalog holds " + what);
        return fail();
    }

    // The text is parsed twice, once as events through Screen and once into nodes, so both passes
    // read this one copy.
    const std::string input(text);
    YAML::Node root;
    try {
        std::istringstream stream(input);
        YAML::Parser parser(stream);
        Screen screen;
        int documents = 0;
        while (parser.HandleNextDocument(screen)) {
            // The second document is enough to refuse the catalog, so any later ones are not
            // parsed.
            if (++documents == 2) break;
        }
        if (documents == 2) {
            faults.Add(0, "the catalog holds more than one YAML document");
            return fail();
        }
        root = YAML::Load(input);
    } catch (const Refused& refused) {
        faults.Add(LineOf(refused.Mark), refused.What);
        return fail();
    } catch (const YAML::Exception& e) {
        faults.Add(LineOf(e.mark), "not YAML as a catalog is written: " + Printable(e.msg) +
                                       UnquotedRangeHint(text, LineOf(e.mark)));
        return fail();
    }

    try {
        if (!root.IsMap()) {
            faults.Add(LineOf(root.Mark()), root.IsNull()
                                                ? "the catalog is empty"
                                                : "the catalog is not a map with packages");
            return fail();
        }
        // Being empty or set also tells whether the key has been seen, which is how a second
        // "packages" is caught below.
        std::optional<YAML::Node> packages;  // a Node copy-assigned later would rebind
        for (const auto& item : root) {
            const YAML::Node& key = item.first;
            if (!key.IsScalar()) {
                faults.Add(LineOf(key.Mark()), "a key that is not text");
            } else if (key.Scalar() != "packages") {
                faults.Add(LineOf(key.Mark()), "unknown key " + Quote(key.Scalar()) +
                                                   " (the catalog has packages only)");
            } else if (packages) {
                faults.Add(LineOf(key.Mark()), "packages given twice");
            } else {
                packages.emplace(item.second);
            }
        }
        if (!packages) {
            // A misspelled key has already been reported as unknown, and a second complaint about
            // the same mistake would only distract.
            if (!faults.Any()) faults.Add(LineOf(root.Mark()), "the catalog has no packages");
            return fail();
        }
        if (!packages->IsSequence() || packages->size() == 0) {
            faults.Add(LineOf(packages->Mark()), "packages is not a list of packages");
            return fail();
        }
        // The limit also bounds the comparison of all pairs further down, whose work grows with
        // the square of the count.
        if (packages->size() > MaxEntries) {
            faults.Add(LineOf(packages->Mark()),
                       "more than " + std::to_string(MaxEntries) + " packages");
            return fail();
        }

        for (const auto& node : *packages) {
            const int line = LineOf(node.Mark());
            if (!node.IsMap()) {
                faults.Add(line, "a package that is not a map of product, file, version, ...");
                continue;
            }
            Entry entry;
            entry.Line = line;
            // A flawed entry is reported but not kept. The other entries are still checked, so one
            // load shows as many mistakes as it can, and the steps after the loop see only
            // complete entries.
            bool sound = true;
            std::map<std::string, int> seen;
            for (const auto& item : node) {
                const YAML::Node& key = item.first;
                const YAML::Node& value = item.second;
                const int keyLine = LineOf(key.Mark());
                if (!key.IsScalar()) {
                    faults.Add(keyLine, "a key that is not text");
                    sound = false;
                    continue;
                }
                const std::string& k = key.Scalar();
                if (k != "product" && k != "file" && k != "version" && k != "from" &&
                    k != "sha256") {
                    faults.Add(keyLine, "unknown key " + Quote(k) +
                                            " (product, file, version, from, sha256)");
                    sound = false;
                    continue;
                }
                // emplace leaves the first occurrence in place and reports the second, whose value
                // is then not looked at.
                if (!seen.emplace(k, keyLine).second) {
                    faults.Add(keyLine, k + " given twice");
                    sound = false;
                    continue;
                }
                // A key with nothing after it is reported at its own line, as there is no value
                // text to point to.
                const int valueLine = value.IsNull() ? keyLine : LineOf(value.Mark());
                if (!value.IsScalar()) {
                    faults.Add(valueLine, k + " has no text value");
                    sound = false;
                    continue;
                }
                const std::string& v = value.Scalar();
                std::string problem;
                if (k == "product") {
                    problem = ProductProblem(v);
                    entry.Product = v;
                } else if (k == "file") {
                    if (v.empty()) {
                        problem = "file is empty";
                    } else if (v.size() > kMaxFileName) {
                        problem =
                            "file is longer than " + std::to_string(kMaxFileName) + " characters";
                    } else if (std::filesystem::path(v).is_absolute()) {
                        problem = "file " + Quote(v) + " is not relative to the catalog's folder";
                    }
                    entry.File = v;
                    // Resolved against the catalog's folder here, while File keeps the text as
                    // written for the messages.
                    entry.Path = folder / v;
                } else if (k == "version") {
                    problem = VersionProblem(v);
                    entry.Version = v;
                } else if (k == "from") {
                    std::string why;
                    // Without this key, From keeps its default value. The parser's reason in why
                    // is appended to the quoted range.
                    if (!camera::ParseVersionRange(v, entry.From, why)) {
                        problem = "from " + Quote(v) + ": " + why;
                    }
                } else {
                    if (v.size() != 64 || !std::all_of(v.begin(), v.end(), IsHex)) {
                        problem = "sha256 is not 64 hex digits";
                    }
                    entry.Sha256 = v;
                    // Lower case is what FileProblem compares with: B becomes 'B' - 'A' + 'a',
                    // which is b. Digits and lower-case letters pass unchanged.
                    std::transform(entry.Sha256.begin(), entry.Sha256.end(), entry.Sha256.begin(),
                                   [](char c) { return c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c; });
                }
                if (!problem.empty()) {
                    faults.Add(valueLine, problem);
                    sound = false;
                }
            }
            // A key whose value was faulty is in seen as well, so it is not reported a second time
            // as missing.
            for (const char* required : {"product", "file", "version"}) {
                if (!seen.count(required)) {
                    faults.Add(line, std::string("the package has no ") + required);
                    sound = false;
                }
            }
            // Asked only of a sound entry, because both versions must have passed their checks
            // before they are compared. A lower bound of 1.5.0 with version 1.5.0 compares as 0
            // and is refused, since no camera in that range is older than the package.
            if (sound && entry.From.Lower) {
                // A range that holds nothing before the version would only take cameras back.
                const int c = camera::CompareVersions(entry.From.Lower->Version, entry.Version);
                if (c >= 0) {
                    faults.Add(line, "from " + Quote(camera::VersionRangeText(entry.From)) +
                                         " holds no version before " + entry.Version +
                                         ": the package could never update a camera");
                    sound = false;
                }
            }
            if (sound) entries.push_back(std::move(entry));
        }
    } catch (const YAML::Exception& e) {
        faults.Add(LineOf(e.mark), "not a catalog: " + Printable(e.msg));
        return fail();
    }

    // Entries that could apply to the same camera: two at one version would leave the choice to
    // the order of the lines; one that takes another's result back would undo it.
    for (size_t i = 0; i < entries.size(); ++i) {
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const Entry& a = entries[i];
            const Entry& b = entries[j];
            // Patterns without a common product can never meet on one camera, so their ranges are
            // free to overlap.
            if (!PatternsIntersect(a.Product, b.Product)) continue;
            if (camera::RangesOverlap(a.From, b.From)) {
                auto which = [](const Entry& e) {
                    return std::to_string(e.Line) + " (" + Quote(e.Product) + ", " +
                           camera::VersionRangeText(e.From) + ")";
                };
                faults.Add(b.Line, "the packages at lines " + which(a) + " and " + which(b) +
                                       " both apply to some camera at some version");
                // One complaint for a pair is enough; the check for going back is made only for
                // ranges that do not overlap.
                continue;
            }
            // Both directions are tried, as the order of the lines must not matter. If one entry
            // installs 4.0 and the other covers 4.0 but installs 3.0, the second would undo the
            // first, and the fault is put at the second's line.
            for (const auto& [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
                if (camera::InRange(from->Version, to->From) &&
                    camera::CompareVersions(to->Version, from->Version) < 0) {
                    faults.Add(to->Line, "the package at line " + std::to_string(to->Line) +
                                             " would take cameras at " + from->Version +
                                             " (installed by line " + std::to_string(from->Line) +
                                             ") back to " + to->Version);
                }
            }
        }
    }

    // Done even when faults were found above, so that missing or altered package files show up in
    // the same report.
    for (const Entry& entry : entries) {
        if (const std::string problem = FileProblem(entry); !problem.empty()) {
            faults.Add(entry.Line, problem);
        }
    }

    // All or nothing: a single fault anywhere keeps the sound entries out too, so the lookups
    // below never work from part of a catalog.
    if (faults.Any()) return fail();
    entries_ = std::move(entries);
    return true;
}

// Returns the first entry that fits, or nullptr. Parse has refused entries whose patterns and
// ranges both overlap, so the order of the lines does not decide. The package must be strictly
// newer than the camera, and an unknown (empty) version gets nothing.
const Catalog::Entry* Catalog::For(std::string_view product, std::string_view version) const {
    if (version.empty()) return nullptr;
    for (const Entry& entry : entries_) {
        if (Matches(entry.Product, product) && camera::InRange(version, entry.From) &&
            camera::CompareVersions(entry.Version, version) > 0) {
            return &entry;
        }
    }
    return nullptr;
}

bool Catalog::IsCurrent(std::string_view product, std::string_view version) const {
    if (version.empty() || For(product, version)) return false;
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return Matches(entry.Product, product) &&
               camera::CompareVersions(entry.Version, version) == 0;
    });
}

// Follows For from version to version, as if each package had been installed. With one entry
// taking versions below 1.5 to 1.5 and another taking 1.5 to 2.0, a camera at 1.0 gets both in
// that order. The result is empty when nothing applies.
std::vector<const Catalog::Entry*> Catalog::Path(std::string_view product,
                                                 std::string_view version) const {
    std::vector<const Entry*> path;
    std::string at(version);
    // Each step is after the one before, so no entry comes twice; the bound is a guard only.
    while (path.size() < entries_.size()) {
        const Entry* next = For(product, at);
        if (!next) break;
        path.push_back(next);
        at = next->Version;
    }
    return path;
}

// Only forms the message; it looks at no entries, so the caller has to know that For found
// nothing.
std::string Catalog::NoPackage(std::string_view product, std::string_view version) {
    return "No package for " + std::string(product) + " at " + std::string(version);
}

}  // namespace fleet
