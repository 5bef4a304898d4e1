/*
 * Opens, checks and reads input files, turning each failure into a Refusal. OpenInputFile does the
 * checks on an open descriptor and hands it over; the other functions build on it, and each closes
 * what it got. Standard input skips those checks, so the read loop applies the size limit itself.
 */
#include "plan/InputFile.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "plan/Plan.h"

namespace plan {
namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Whole MiB from 1 MiB up, rounded down: 16u << 20 reads "16 MiB", while 1048575 still reads
// "1048575 bytes".
std::string Size(uint64_t bytes) {
    return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                               : std::to_string(bytes) + " bytes";
}

}  // namespace

int OpenInputFile(const std::string& what, const std::string& path, uint64_t limit,
                  uint64_t& size) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw Refusal{"cannot read " + what + " " + path + ": " + std::strerror(errno)};
    struct stat st {};
    std::string why;
    // Asks about the descriptor, not the path, so the file checked is the one read later, even if
    // the path is renamed meanwhile.
    if (fstat(fd, &st) != 0) {
        why = "cannot read " + what + " " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = what + " " + path + " is " + KindOf(st.st_mode) + ", not a regular file";
    } else if (static_cast<uint64_t>(st.st_size) > limit) {
        why = what + " " + path + " is larger than " + Size(limit);
    }
    // The message is built before close, which may change errno.
    if (!why.empty()) {
        close(fd);
        throw Refusal{why};
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

std::string ReadHostsBytes(const std::string& path, uint64_t limit, size_t longLine) {
    const std::string what = "the hosts file";
    int fd = 0;
    if (path != "-") {
        uint64_t size = 0;
        fd = OpenInputFile(what, path, limit, size);
        // A regular file: reads never wait, with or without O_NONBLOCK.
    }
    const std::string name = path == "-" ? std::string("(standard input)") : path;
    std::string text;
    size_t lineStart = 0;
    char buffer[65536];
    std::string why;
    while (true) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = "cannot read " + what + " " + name + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // Needed even after OpenInputFile: standard input has no size known beforehand, and a file
        // can grow while it is read.
        if (text.size() > limit) {
            why = what + " " + name + " is larger than " + Size(limit);
            break;
        }
        // Measures only the unfinished last line: for "a\nbcd", newline is 1, lineStart becomes 2
        // and the line so far is 3 bytes.
        const size_t newline = text.rfind('\n');
        if (newline != std::string::npos && newline >= lineStart) lineStart = newline + 1;
        // The line being read is already too long: what follows cannot make it a host.
        if (text.size() - lineStart > longLine) break;
    }
    if (fd != 0) close(fd);
    if (!why.empty()) throw Refusal{why};
    return text;
}

void CheckInputFile(const std::string& what, const std::string& path, uint64_t limit) {
    uint64_t size = 0;
    close(OpenInputFile(what, path, limit, size));
    if (size == 0) throw Refusal{what + " " + path + " is empty"};
}

void CheckCaFile(const std::string& path) {
    const std::string what = "the CA file";
    uint64_t size = 0;
    const int fd = OpenInputFile(what, path, kMaxCaFile, size);
    std::string text;
    char buffer[65536];
    // Stops at most one buffer past kMaxCaFile, which keeps the size within int for the BIO below.
    while (text.size() <= kMaxCaFile) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // The BIO reads text's memory in place, so text must outlive it; being declared earlier, it is
    // destroyed later.
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (certificate == nullptr) {
        throw Refusal{what + " " + path + " holds no PEM certificate"};
    }
    X509_free(certificate);
}

}  // namespace plan
