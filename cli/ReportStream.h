#pragma once
// The report's stream (standard output), with every write checked: a report that cannot be
// written completely must not end the run as if it had been.
#include <cstdio>
#include <string_view>

namespace cli {

// Writes all of text to file and flushes it; false when any of it was not written.
bool WriteAll(FILE* file, std::string_view text);

class ReportStream {
  public:
    explicit ReportStream(FILE* file) : file_(file) {}
    ReportStream(const ReportStream&) = delete;
    ReportStream& operator=(const ReportStream&) = delete;

    FILE* File() const { return file_; }
    // Writes and flushes text; a failure is remembered (the first one's errno).
    bool Write(std::string_view text);
    // Closes the stream and gives the run's exit status: status when the whole report was
    // written, else kExitNotWritten, with a message on stderr unless the reader closed the
    // pipe (EPIPE), which ends as quietly as other tools do.
    int Finish(int status);
    // The errno of the first failed write (or close), 0 while none failed.
    int Error() const { return error_; }

  private:
    void Failed();
    FILE* file_;
    int error_ = 0;
};

}  // namespace cli
