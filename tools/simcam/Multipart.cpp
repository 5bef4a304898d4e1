// The multipart check, fed in any split; see Multipart.h.
#include "tools/simcam/Multipart.h"

#include <openssl/evp.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "tools/simcam/HttpText.h"

namespace simcam {
namespace {

// Bytes of a part head before its CR LF CR LF.
constexpr size_t kMaxPartHead = 8 * 1024;

// One text for a framing that is complete with bytes to spare, whether they arrive with the
// closing line or later, or never because the length overstates the body.
constexpr const char* kLengthBeyondBody =
    "Content-Length announces more than the multipart body holds";

std::string Hex(const unsigned char* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[p[i] >> 4]);
        out.push_back(kDigits[p[i] & 0x0F]);
    }
    return out;
}

}  // namespace

MultipartChecker::MultipartChecker(const std::string& boundary, uint64_t length, bool hash)
    : openingLine_("--" + boundary + "\r\n"),
      delimiter_("\r\n--" + boundary),
      length_(length),
      ctx_(hash ? EVP_MD_CTX_new() : nullptr) {
    if (hash && (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)) {
        Fail("cannot set up SHA-256");
    }
    if (length_ == 0) Conclude();
}

MultipartChecker::~MultipartChecker() {
    EVP_MD_CTX_free(ctx_);
}

void MultipartChecker::Feed(const char* p, size_t n) {
    if (Done()) return;
    n = static_cast<size_t>(std::min<uint64_t>(n, length_ - fed_));
    fed_ += n;
    Run(p, n);
    // Framing complete but more announced: do not wait for bytes that should not exist.
    if (stage_ == Stage::Closed && fed_ < length_) Fail(kLengthBeyondBody);
    if (fed_ == length_) Conclude();
}

void MultipartChecker::EndEarly() {
    if (!Done()) Fail("connection ended before Content-Length bytes");
}

void MultipartChecker::Run(const char* p, size_t n) {
    while (n > 0 && stage_ != Stage::Failed) {
        size_t used = 0;
        switch (stage_) {
            case Stage::Opening:
                used = Match(p, n, openingLine_, Stage::PartHead,
                             "body does not start with the opening line");
                break;
            case Stage::PartHead:
                used = TakePartHead(p, n);
                break;
            case Stage::Data:
                used = static_cast<size_t>(std::min<uint64_t>(n, size_ - received_));
                Hash(p, used);
                if (received_ == size_ && stage_ == Stage::Data) stage_ = Stage::Closing;
                break;
            case Stage::Closing:
                used = Match(p, n, openingLine_, Stage::Closed,
                             "no closing line directly after the package data");
                break;
            case Stage::Search:
                used = Search(p, n);
                break;
            case Stage::LastMark:
                used = Match(p, n, "--", Stage::LastEnd,
                             "the delimiter after the package is not the last");
                break;
            case Stage::LastEnd:
                used = Match(p, n, "\r\n", Stage::Closed, "bytes after the closing delimiter");
                break;
            case Stage::Closed:
                Fail(kLengthBeyondBody);
                break;
            case Stage::Valid:
            case Stage::Failed:
                return;
        }
        p += used;
        n -= used;
    }
}

// All `length` bytes are in: judge.
void MultipartChecker::Conclude() {
    // The CR LF after the last delimiter is optional.
    if (stage_ == Stage::LastEnd && matched_ == 0) stage_ = Stage::Closed;
    if (stage_ == Stage::Closed) {
        stage_ = Stage::Valid;
    } else if (stage_ != Stage::Failed) {
        Fail(stage_ == Stage::Data || stage_ == Stage::Search
                 ? "body ends inside the package data"
                 : "body ends before the closing line");
    }
}

std::string MultipartChecker::Sha256() {
    if (ctx_ == nullptr || !sha256_.empty()) return sha256_;
    if (stage_ != Stage::Valid && !(stage_ == Stage::Failed && dataComplete_)) return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return "";
    sha256_ = Hex(digest, len);
    return sha256_;
}

void MultipartChecker::Fail(const std::string& why) {
    if (stage_ == Stage::Failed) return;
    dataComplete_ = stage_ == Stage::Closing || stage_ == Stage::LastMark ||
                    stage_ == Stage::LastEnd || stage_ == Stage::Closed;
    stage_ = Stage::Failed;
    error_ = why;
}

void MultipartChecker::Hash(const char* p, size_t n) {
    if (n == 0) return;
    if (ctx_ != nullptr && EVP_DigestUpdate(ctx_, p, n) != 1) Fail("SHA-256 failed");
    if (packageHead_.size() < kHeadKept) {
        packageHead_.append(p, std::min(n, kHeadKept - packageHead_.size()));
    }
    received_ += n;
}

size_t MultipartChecker::Match(const char* p, size_t n, std::string_view text, Stage next,
                               const char* error) {
    size_t k = std::min(n, text.size() - matched_);
    if (std::memcmp(p, text.data() + matched_, k) != 0) {
        Fail(error);
        return k;
    }
    matched_ += k;
    if (matched_ == text.size()) {
        matched_ = 0;
        stage_ = next;
    }
    return k;
}

// Takes part-head bytes up to its CR LF CR LF. The limit counts the whole head, however it
// arrives: a head is refused only once more than kMaxPartHead bytes have come without its end.
size_t MultipartChecker::TakePartHead(const char* p, size_t n) {
    const size_t limit = kMaxPartHead + 4;
    const size_t before = partHead_.size();
    const size_t k = std::min(n, limit - before);
    partHead_.append(p, k);
    const size_t end = partHead_.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
        if (partHead_.size() == limit) {
            partHead_.clear();
            Fail("part head too long");
        }
        return k;
    }
    partHead_.resize(end + 4);
    // The part head has no request line: look its fields up behind a dummy first line.
    const std::string lines = "\r\n" + partHead_;
    auto length = HeaderValue(lines, "Content-Length");
    auto size = length ? ParseSize(*length) : std::nullopt;
    if (!length) {
        stage_ = Stage::Search;
    } else if (!size) {
        Fail("part head has no valid Content-Length");
    } else {
        size_ = *size;
        stage_ = size_ == 0 ? Stage::Closing : Stage::Data;
    }
    return partHead_.size() - before;
}

// Package bytes up to the delimiter. The stream seen is held_ followed by p[0..n); held_ is
// shorter than the delimiter, so a delimiter that begins in it ends within the first
// delimiter-size - 1 bytes of p, and one that begins in p is found there in one pass.
size_t MultipartChecker::Search(const char* p, size_t n) {
    const size_t d = delimiter_.size();
    const size_t held = held_.size();
    size_t at = std::string::npos;  // in the stream
    if (held > 0) {
        junction_.assign(held_).append(p, std::min(n, d - 1));
        at = junction_.find(delimiter_);
    }
    if (at == std::string::npos) {
        const void* hit = memmem(p, n, delimiter_.data(), d);
        if (hit != nullptr) at = held + static_cast<size_t>(static_cast<const char*>(hit) - p);
    }
    if (at != std::string::npos) {
        // Hash the package bytes before the delimiter: first the held ones, then p's.
        Hash(held_.data(), std::min(at, held));
        if (at > held) Hash(p, at - held);
        held_.clear();
        if (stage_ == Stage::Search) stage_ = Stage::LastMark;
        return at + d - held;
    }
    // No delimiter yet: all but the last d - 1 bytes of the stream are package.
    const size_t total = held + n;
    const size_t keep = std::min(total, d - 1);
    const size_t sure = total - keep;
    const size_t fromHeld = std::min(sure, held);
    Hash(held_.data(), fromHeld);
    Hash(p, sure - fromHeld);
    held_.erase(0, fromHeld);
    held_.append(p + (sure - fromHeld), n - (sure - fromHeld));
    return n;
}

}  // namespace simcam
