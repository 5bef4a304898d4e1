#pragma once
// The check of an upload's multipart body as it streams past.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace simcam {

// Checks a multipart body as it streams past, in either of two framings, both opened by the
// line "--B" and one part head:
//  - the part head has a Content-Length: exactly that many package bytes, then the closing line
//    "--B" directly after them (strict; a CR LF in between is an error);
//  - it has none (form uploads of common clients): the package runs up to the delimiter
//    CR LF "--B", which must be the last one: "--" and an optional CR LF follow.
// The package is hashed on the way and never kept; of the second form only a tail shorter than
// the delimiter waits, in case it begins one.
class MultipartChecker {
  public:
    MultipartChecker(const std::string& boundary, bool hash);
    ~MultipartChecker();
    MultipartChecker(const MultipartChecker&) = delete;
    MultipartChecker& operator=(const MultipartChecker&) = delete;

    // Consumes n bytes; false once the framing is known to be wrong.
    bool Feed(const char* p, size_t n);
    bool Done() const { return stage_ == Stage::Done; }
    bool Failed() const { return stage_ == Stage::Failed; }
    void Reject(const std::string& why) { Fail(why); }
    // Called when the body has ended.
    void Finish();
    const std::string& Error() const { return error_; }
    uint64_t Received() const { return received_; }
    const std::string& PartHead() const { return partHead_; }
    std::string Sha256();

  private:
    enum class Stage { Opening, PartHead, Data, Closing, Search, LastMark, LastEnd, Done, Failed };

    void Fail(const std::string& why);
    void Hash(const char* p, size_t n);
    // Matches the next bytes against `text`, which may arrive split over several reads.
    size_t Match(const char* p, size_t n, std::string_view text, Stage next, const char* error);
    size_t TakePartHead(const char* p, size_t n);
    size_t Search(const char* p, size_t n);

    std::string openingLine_;  // "--B" CR LF: opens the body, and closes it in the strict form
    std::string delimiter_;    // CR LF "--B": ends the package in the other form
    evp_md_ctx_st* ctx_;
    Stage stage_ = Stage::Opening;
    size_t matched_ = 0;
    std::string partHead_;
    uint64_t size_ = 0;
    uint64_t received_ = 0;
    std::string held_;      // stream tail that may begin the delimiter, not yet hashed
    std::string junction_;  // held_ and the start of the next read, searched together
    bool dataComplete_ = false;
    std::string error_;
};

}  // namespace simcam
