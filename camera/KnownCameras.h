#pragma once
// Trust in cameras' TLS certificates, as ssh trusts host keys: the first contact stores the
// certificate's SHA-256 fingerprint with the camera's host:port, every later contact must
// present the same one. The file holds one "host:port FINGERPRINT" line per camera and is
// rewritten whole (temporary file, fsync, rename) under a lock on a file beside it, so that
// parallel jobs and parallel runs lose no line.
#include <filesystem>
#include <optional>
#include <string>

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
    std::filesystem::path file_;
};

// How a camera reached over TLS is trusted. Checked in this order: a CA file (the chain and
// the host name verified against it), a pinned fingerprint, the known cameras. Nothing given
// trusts nothing: no setting turns checking off.
struct TlsTrust {
    std::string CaFile;
    std::string PinnedFingerprint;
    KnownCameras* Known = nullptr;  // shared by the cameras of a run
    bool RefuseFirstContact = false;
};

}  // namespace camera
