/*
 * Writes the report to a stdio stream and remembers the first error, which Finish turns into the
 * exit status after closing the stream; nothing may be written after that.
 */
#include "cli/ReportStream.h"

#include <cerrno>
#include <cstring>

#include "cli/ExitStatus.h"

namespace cli {

bool WriteAll(FILE* file, std::string_view text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Flushed even after a short write; buffered text may fail only here.
    return std::fflush(file) == 0 && written;
}

bool ReportStream::Write(std::string_view text) {
    errno = 0;
    if (WriteAll(file_, text)) return true;
    Failed();
    return false;
}

void ReportStream::Failed() {
    // stdio sets errno on a failed write; EIO when it did not say.
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
}

int ReportStream::Finish(int status) {
    errno = 0;
    if (std::fclose(file_) != 0) Failed();
    if (error_ == 0) return status;
    if (error_ != EPIPE) {
        std::fprintf(stderr, "tarnwick-cli: report not written: %s\n", std::strerror(error_));
    }
    return kExitNotWritten;
}

}  // namespace cli
