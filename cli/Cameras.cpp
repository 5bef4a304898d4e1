/*
 * Gathers the cameras a command works on and sets up where its passwords come from. Targets joins
 * the named hosts, the hosts file and discovery in that order, using the last two only when asked
 * for. Text that names no camera ends the command with a UsageError, after EntryText has masked
 * and shortened it for the message.
 */
#include "cli/Cameras.h"

#include <algorithm>

#include "camera/Address.h"
#include "cli/DiscoverCommand.h"
#include "cli/Secrets.h"
#include "cli/TerminalText.h"
#include "plan/InputFile.h"
#include "platform/Settings.h"
#include "workers/Settle.h"

namespace cli {

namespace {

// The largest hosts file read: some hundred thousand cameras.
constexpr uint64_t kMaxHostsFile = 8u << 20;

}  // namespace

std::string EntryText(std::string_view text) {
    constexpr size_t kWidth = 80;
    // Masked whole first: the '@' that ends a password may stand after the cut.
    const std::string masked = fleet::MaskedEntry(text);
    // A UTF-8 character takes up to four bytes, so 320 bytes are enough for 80 columns, and a very
    // long entry is not escaped in full.
    const std::string shown = TerminalText(std::string_view(masked).substr(0, 4 * kWidth));
    // Both tests are needed: a prefix that fits says nothing of bytes left out behind it.
    if (masked.size() <= 4 * kWidth && TextWidth(shown) <= kWidth) return shown;
    std::string cut(TextPrefix(shown, kWidth - 3));
    // Not through the middle of a "\xNN".
    const size_t slash = cut.rfind('\\');
    // An escape is four characters long. With 77 kept and a backslash at 75, 75 + 4 > 77, so the
    // text ends at 75. The x is looked up in shown, since cut may end at the backslash itself.
    if (slash != std::string::npos && slash + 4 > cut.size() &&
        shown.compare(slash, 2, "\\x") == 0) {
        cut.resize(slash);
    }
    return cut + "...";
}

// Stops at the first bad line, so a file with one wrong entry yields no cameras at all.
std::vector<fleet::Target> ReadHostsFile(const std::string& path) {
    const std::string text = plan::ReadHostsBytes(path, kMaxHostsFile, fleet::MaxHostsLine);
    std::vector<fleet::Target> targets;
    for (const fleet::HostsLine& line : fleet::ReadHostsText(text)) {
        if (line.Error.empty()) {
            targets.push_back(line.Camera);
            continue;
        }
        const std::string where = "the hosts file " + (path == "-" ? "(standard input)" : path) +
                                  ", line " + std::to_string(line.Number) + ": ";
        if (line.TooLong) throw UsageError{where + line.Error};
        throw UsageError{where + "not a camera address: " + EntryText(line.Text) + " (" +
                         line.Error + ")"};
    }
    return targets;
}

// Settings are read here, standard input only when Admin is called. The lambdas hold copies
// because they outlive settings.
plan::Passwords Passwords(const plan::Choices& choices) {
    const platform::Settings settings = platform::ReadSettings();
    plan::Passwords passwords;
    const bool fromStdin = choices.PasswordStdin;
    const std::string admin = settings.DefaultPassword;
    passwords.Admin = [fromStdin, admin](const std::string&) -> std::optional<std::string> {
        return fromStdin ? ReadSecretLine() : admin;
    };
    const std::string maker = settings.MakerPassword;
    passwords.Maker = [maker](const std::string&) -> std::optional<std::string> { return maker; };
    passwords.MakerUser = settings.MakerUser;
    return passwords;
}

std::vector<fleet::Target> Targets(const Common& common, const std::string& hostsFile) {
    std::vector<fleet::Target> targets;
    for (const std::string& text : common.Hosts) {
        fleet::Target target;
        std::string why;
        if (!fleet::ParseTarget(text, target, why)) {
            throw UsageError{"not a camera address: " + EntryText(text) + " (" + why + ")"};
        }
        targets.push_back(target);
    }
    if (!hostsFile.empty()) {
        std::vector<fleet::Target> more = ReadHostsFile(hostsFile);
        // An empty file is an error only when neither a named host nor discovery can supply a
        // camera.
        if (more.empty() && targets.empty() && !common.Discover) {
            throw UsageError{"no camera given: the hosts file " + hostsFile + " names none"};
        }
        targets.insert(targets.end(), more.begin(), more.end());
    }
    // Last, so that a wrong address or hosts file throws before any search starts.
    if (common.Discover) {
        DiscoverOptions aimed;
        aimed.Targets = common.DiscoverTargets;
        aimed.TargetOption = "--discover-target";
        std::vector<fleet::Target> found = Discover(aimed);
        targets.insert(targets.end(), found.begin(), found.end());
    }
    // A name given twice is dropped quietly, as always; different names of one camera are found
    // after resolving them, and reported.
    return fleet::Unique(targets);
}

}  // namespace cli
