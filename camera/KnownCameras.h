#pragma once
// Trust in cameras' TLS certificates, as ssh trusts host keys: the first contact stores the
// certificate's SHA-256 fingerprint with the camera's host:port, every later contact must
// present the same one. The file holds one "host:port FINGERPRINT" line per camera. It is read
// once and then again only when it changed; a first contact appends its line under a lock on a
// file beside it (the file read again first if another writer changed it), so that parallel
// jobs and parallel runs lose no line.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "net/Tls.h"

namespace camera {

class KnownCameras {
  public:
    explicit KnownCameras(std::filesystem::path file);
    // $XDG_STATE_HOME/tarnwick/known_cameras, or ~/.local/state/tarnwick/known_cameras; empty
    // when neither variable is set.
    static std::filesystem::path DefaultPath();

    struct Verdict {
        bool Trusted = false;
        bool FirstContact = false;  // stored now
        std::string Error;          // why not trusted
        bool Changed = false;       // another certificate is known for the camera
    };
    // Empty when the file can be trusted and read: its folder and the file (when present) are
    // the user's own and writable by the user alone, and the file is a regular file of
    // "host:port FINGERPRINT" lines ('#' comments and blank lines allowed). Why not otherwise,
    // naming the file and, for a line, its number: trust never starts over on a file that
    // cannot be read.
    std::string Problem() const;
    // Judges fingerprint (as net::TlsStream::Fingerprint writes it) for hostPort. An unknown
    // camera is stored and trusted, or refused with refuseFirstContact. Missing folders are
    // made for the user alone; a Problem() refuses every camera.
    Verdict Check(const std::string& hostPort, const std::string& fingerprint,
                  bool refuseFirstContact);
    // The stored fingerprint of hostPort, if any.
    std::optional<std::string> Find(const std::string& hostPort) const;

    const std::filesystem::path& File() const { return file_; }

  private:
    // The file as last read or written by this object, and the status it had then.
    struct Snapshot {
        bool Loaded = false;
        dev_t Device = 0;
        ino_t Inode = 0;  // 0: the file was missing
        off_t Size = 0;
        timespec Modified{};
        timespec Changed{};
        timespec ReadAt{};  // the real time the file was read at
        std::string Raw;
        size_t NextLine = 1;
        std::unordered_map<std::string, std::string> Entries;
    };
    // Whether st is the file of the snapshot, and no later write could have kept its status.
    bool Current(const struct stat& st) const;
    // Reads the file again (under the file lock), only its new lines when it was appended to.
    bool Load(std::string& error);
    // Appends the line of hostPort (under the file lock, just after Load). The file, when it
    // was there already, is left to flush: its descriptor into syncFd.
    bool Append(const std::string& hostPort, const std::string& fingerprint, int& syncFd);

    std::filesystem::path file_;
    std::mutex mutex_;
    Snapshot snapshot_;
};

// How a camera reached over TLS is trusted. Checked in this order: a CA file (the chain and
// the host name verified against it), a pinned fingerprint, the known cameras. Nothing given
// trusts nothing: no setting turns checking off.
struct TlsTrust {
    std::string CaFile;
    std::string PinnedFingerprint;
    KnownCameras* Known = nullptr;  // shared by the cameras of a run
    bool RefuseFirstContact = false;

    // The client context of the connections judged by this trust (CaFile read into it once) and
    // their sessions; made on first use, thread-safe. One that could not be made (Error() says
    // why) is made afresh at the next call.
    std::shared_ptr<net::TlsClientContext> Context() const { return Shared.Get(CaFile); }

    // Holds the context; a copied trust starts without one.
    class ContextHolder {
      public:
        ContextHolder() = default;
        ContextHolder(const ContextHolder&) {}
        ContextHolder& operator=(const ContextHolder&) { return *this; }
        std::shared_ptr<net::TlsClientContext> Get(const std::string& caFile) const;

      private:
        mutable std::mutex mutex_;
        mutable std::shared_ptr<net::TlsClientContext> context_;
    };
    ContextHolder Shared = {};
};

}  // namespace camera
