/*
 * Turns run records into progress text: plain lines for a log, or a block of lines redrawn in
 * place on a terminal. LiveView::Frame builds the block from LiveLine, fits it to the screen and
 * returns it with the cursor movements that overwrite the previous one. It remembers the height of
 * the last frame in drawn_, so each returned frame must be written, in order, with nothing else
 * printed between.
 */
#include "cli/LiveView.h"

#include <sys/ioctl.h>

#include <cstdio>

#include "cli/TerminalText.h"
#include "cli/Writers.h"

namespace cli {
namespace {

using fleet::Record;
using fleet::Stage;

// The format must take exactly one double; longer results are cut to 63 characters.
std::string Printf(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// One decimal below 10 MiB, none from there on: 5242880 bytes give "5.0 MiB", 52428800 give "50
// MiB".
std::string Size(uint64_t bytes) {
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    return Printf(mib < 10 ? "%.1f MiB" : "%.0f MiB", mib);
}

// Decimal megabytes, unlike Size: 30000000 bytes in 4 seconds give "7.5 MB/s". Without elapsed
// time the text is empty, which avoids a division by zero.
std::string Rate(uint64_t bytes, double seconds) {
    if (seconds <= 0) return "";
    return Printf("%.1f MB/s", static_cast<double>(bytes) / seconds / 1e6);
}

// How far the stage is: the upload by its bytes; the installation by the seconds it has taken,
// since the camera tells nothing of its progress and the job's number only marks the poll.
std::string Progress(const Record& r) {
    // Total is 0 while the size is unknown. The division rounds down, so 100% appears only when
    // all bytes are counted.
    if (r.Phase == Stage::Uploading && r.Total > 0) {
        return std::to_string(r.Bytes * 100 / r.Total) + "%";
    }
    if (r.Phase == Stage::Installing) {
        // With 95.7 seconds in all and 40.2 of upload, 55.5 remain and "55s" is shown; the result
        // never goes below 0.
        const double seconds = r.Seconds > r.UploadSeconds ? r.Seconds - r.UploadSeconds : 0;
        return std::to_string(static_cast<long>(seconds)) + "s";
    }
    return "";
}

}  // namespace

// Has no line break at its end; the caller adds it.
std::string PlainLine(const Record& r) {
    std::string line = TerminalText(HostText(r.Camera)) + ": ";
    if (r.Phase != Stage::Done) {
        line += fleet::StageName(r.Phase);
        // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) about
        // `"literal" + std::string` here.
        if (r.Phase == Stage::Uploading && r.Total > 0) {
            line += ' ';
            line += Size(r.Total);
        }
        return line;
    }
    line += fleet::OutcomeName(r.Result);
    if (!r.Message.empty()) line += ": " + TerminalText(r.Message);
    return line;
}

// Fixed column widths keep the cameras aligned from line to line. The cut to width comes last, so
// it applies to the whole line, message included.
std::string LiveLine(const Record& r, size_t width) {
    std::string line = Pad(TerminalText(HostText(r.Camera)), 22) + " ";
    if (r.Phase == Stage::Done) {
        line += Pad(fleet::OutcomeName(r.Result), 12) + TerminalText(r.Message);
    } else {
        line += Pad(fleet::StageName(r.Phase), 12);
        const std::string progress = Progress(r);
        if (!progress.empty()) line += Pad(progress, 6);
        if (r.Phase == Stage::Uploading || r.Phase == Stage::Installing) {
            if (r.Total > 0) line += Pad(Size(r.Bytes) + "/" + Size(r.Total), 20);
            if (r.Phase == Stage::Uploading) line += Rate(r.Bytes, r.Seconds);
        }
    }
    return std::string(TextPrefix(line, width));
}

std::string LiveView::Frame(const std::vector<Record>& records, size_t width, size_t height,
                            const std::string& notice) {
    std::vector<std::string> lines;
    if (!notice.empty()) lines.emplace_back(TextPrefix(TerminalText(notice), width));
    const size_t above = lines.size();
    const size_t screen = height > 2 ? height - 2 : 1;
    // On 24 rows screen is 22; a notice takes one, leaving 21. With 30 cameras, at most 20 in
    // flight are listed and the count takes the last line.
    const size_t room = screen > above + 1 ? screen - above : 1;
    if (records.size() <= room) {
        for (const Record& r : records) lines.push_back(LiveLine(r, width));
    } else {
        // More cameras than lines: those in flight, then a count of the rest.
        size_t finished = 0;
        size_t waiting = 0;
        for (const Record& r : records) {
            if (r.Phase == Stage::Done) {
                ++finished;
            } else if (r.Phase == Stage::Waiting) {
                ++waiting;
            } else if (lines.size() - above + 1 < room) {
                lines.push_back(LiveLine(r, width));
            }
        }
        const std::string rest =
            std::to_string(finished) + " done, " + std::to_string(waiting) + " waiting";
        lines.emplace_back(TextPrefix(rest, width));
    }
    std::string out;
    // Moves up to the first line of the previous frame. Skipped at 0, because terminals take a
    // count of 0 as 1.
    if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "F";
    for (const std::string& line : lines) out += "\x1b[2K" + line + "\n";
    // Lines left over from a longer frame.
    for (size_t i = lines.size(); i < drawn_; ++i) out += "\x1b[2K\n";
    // After a frame of 5 lines, one of 3 blanks 2 more and moves back up 2, so the cursor again
    // stands right below the last line, where the next frame expects it.
    if (drawn_ > lines.size()) out += "\x1b[" + std::to_string(drawn_ - lines.size()) + "F";
    drawn_ = lines.size();
    return out;
}

// Asked anew for each frame by RunFleet, so a resized window is followed. The fallback covers a
// failed call and a terminal that reports 0 columns.
size_t TerminalWidth(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

size_t TerminalHeight(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
    return 24;
}

}  // namespace cli
