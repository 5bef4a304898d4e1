#pragma once
// The check of an upload's multipart body: bytes in, a verdict out; no sockets, no clock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace simcam {

// Judges the body of an upload request as it streams past. Two framings are taken, both opened
// by the line "--B" CR LF and one part head (at most 8 KiB before its CR LF CR LF):
//  - the part head has a Content-Length: exactly that many package bytes, then the closing line
//    "--B" CR LF directly after them (strict; a CR LF in between is an error). The tool's upload
//    sends this;
//  - it has none (form uploads of common clients): the package runs up to the delimiter
//    CR LF "--B", which must be the last one: "--" and an optional CR LF follow.
// The body is exactly `length` bytes, the request's Content-Length: a framing that needs more,
// or is complete with bytes to spare, is refused.
//
// The verdict depends on the bytes alone, never on how they are split into Feed calls: for the
// same bytes, Done, Valid, Error, Size, PartHead and Sha256 come out the same whatever the
// split, down to single bytes. So the body the tool sends is accepted however the network cuts
// it, and a refused one is refused with the same reason.
//
// The package is hashed on the way and never kept; of the second framing only a tail shorter
// than the delimiter waits, in case it begins one.
class MultipartChecker {
  public:
    // boundary: the Content-Type's boundary parameter; length: the request's Content-Length;
    // hash: keep a SHA-256 of the package (Sha256).
    MultipartChecker(const std::string& boundary, uint64_t length, bool hash = false);
    ~MultipartChecker();
    MultipartChecker(const MultipartChecker&) = delete;
    MultipartChecker& operator=(const MultipartChecker&) = delete;

    // Takes the next body bytes. Bytes past `length`, or after the verdict, are ignored.
    void Feed(const char* p, size_t n);
    // The body stopped (its connection ended) before `length` bytes came.
    void EndEarly();
    // Judged: all `length` bytes fed, the framing failed sooner, or EndEarly.
    bool Done() const { return stage_ == Stage::Valid || stage_ == Stage::Failed; }
    // Judged, and the framing checked out.
    bool Valid() const { return stage_ == Stage::Valid; }
    // Why the body was refused; empty unless it was.
    const std::string& Error() const { return error_; }
    // Package bytes received (final once Done).
    uint64_t Size() const { return received_; }
    // The part head, raw, CR LF CR LF included (empty until it is complete).
    const std::string& PartHead() const { return partHead_; }
    // Lower-case hex SHA-256 of the package once all of it has come, even if the framing fails
    // after it; else, and without hashing, empty.
    std::string Sha256();
    // The package's first bytes, up to kHeadKept of them (what has come so far): where a
    // package says what it is.
    static constexpr size_t kHeadKept = 256;
    const std::string& PackageHead() const { return packageHead_; }

  private:
    enum class Stage {
        Opening,   // the opening line
        PartHead,  // the part head
        Data,      // strict framing: the package, size_ bytes
        Closing,   // strict framing: the closing line
        Search,    // form framing: the package, up to the delimiter
        LastMark,  // form framing: "--" after the delimiter
        LastEnd,   // form framing: the optional CR LF
        Closed,    // framing complete
        Valid,
        Failed,
    };

    void Run(const char* p, size_t n);
    void Conclude();
    void Fail(const std::string& why);
    void Hash(const char* p, size_t n);
    // Matches the next bytes against `text`, which may arrive split over several reads.
    size_t Match(const char* p, size_t n, std::string_view text, Stage next, const char* error);
    size_t TakePartHead(const char* p, size_t n);
    size_t Search(const char* p, size_t n);

    std::string openingLine_;  // "--B" CR LF: opens the body, and closes it in the strict form
    std::string delimiter_;    // CR LF "--B": ends the package in the other form
    uint64_t length_;
    uint64_t fed_ = 0;
    evp_md_ctx_st* ctx_;
    std::string sha256_;
    Stage stage_ = Stage::Opening;
    size_t matched_ = 0;
    std::string partHead_;
    uint64_t size_ = 0;
    uint64_t received_ = 0;
    std::string held_;      // stream tail that may begin the delimiter, not yet hashed
    std::string junction_;  // held_ and the start of the next read, searched together
    bool dataComplete_ = false;
    std::string error_;
    std::string packageHead_;
};

}  // namespace simcam
