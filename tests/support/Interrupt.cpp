#include "support/Interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace testsupport {
namespace {

enum class Action { Kill, Remove, RemoveMatching, DeleteNamespace };

// A slot is free, being filled, ready, or taken by the handler; the handler only reads ready
// ones, and Forget frees only a ready one, so neither sees the other's half-written data.
enum State : int { kFree, kFilling, kReady, kTaken };

struct Slot {
    std::atomic<int> State{kFree};
    pid_t Owner = 0;
    Action What = Action::Kill;
    pid_t Pid = 0;
    char Path[512] = {};
    char Prefix[64] = {};
};

constexpr int kSlots = 128;
Slot slots[kSlots];

// Everything below runs in the signal handler: system calls only, no allocation.

bool Copy(char* to, size_t size, const std::string& from) {
    if (from.size() >= size) return false;
    std::memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

bool StartsWith(const char* name, const char* prefix) {
    return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool Dots(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Calls each(name) for every entry of the open folder but "." and "..".
template <typename Each>
void ForEachEntry(int dir, Each each) {
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (n <= 0) return;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (!Dots(entry->d_name)) each(entry->d_name);
            at += entry->d_reclen;
        }
    }
}

// Removes name in the folder dir: a file, or a folder with everything in it (a few levels deep,
// as test folders are). Symbolic links are removed, never followed.
void RemoveAt(int dir, const char* name, int depth) {
    if (unlinkat(dir, name, 0) == 0 || errno != EISDIR || depth > 16) return;
    const int sub = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return;
    // Read again after each pass: removing entries while reading may skip some.
    for (int pass = 0; pass < 8; ++pass) {
        bool any = false;
        ForEachEntry(sub, [&](const char* entry) {
            any = true;
            RemoveAt(sub, entry, depth + 1);
        });
        if (!any) break;
        lseek(sub, 0, SEEK_SET);
    }
    close(sub);
    unlinkat(dir, name, AT_REMOVEDIR);
}

void Undo(const Slot& slot) {
    switch (slot.What) {
        case Action::Kill:
            kill(slot.Pid, SIGKILL);
            break;
        case Action::Remove:
            RemoveAt(AT_FDCWD, slot.Path, 0);
            break;
        case Action::RemoveMatching: {
            const int dir = open(slot.Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) break;
            ForEachEntry(dir, [&](const char* entry) {
                if (StartsWith(entry, slot.Prefix)) RemoveAt(dir, entry, 0);
            });
            close(dir);
            break;
        }
        case Action::DeleteNamespace:
            umount2(slot.Path, MNT_DETACH);
            unlink(slot.Path);
            break;
    }
}

void OnSignal(int signal) {
    const int saved = errno;
    const pid_t self = getpid();
    // Processes first: a killed child no longer writes into a folder being removed.
    for (const bool kills : {true, false}) {
        for (Slot& slot : slots) {
            int ready = kReady;
            if (!slot.State.compare_exchange_strong(ready, kTaken)) continue;
            if (slot.Owner == self && (slot.What == Action::Kill) == kills) {
                Undo(slot);
            } else {
                slot.State.store(kReady);
            }
        }
    }
    errno = saved;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(signal, &action, nullptr);
    // Delivered with the default action once this handler returns.
    raise(signal);
}

void InstallHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction old {};
            if (sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
            struct sigaction action {};
            action.sa_handler = OnSignal;
            sigemptyset(&action.sa_mask);
            sigaddset(&action.sa_mask, SIGINT);
            sigaddset(&action.sa_mask, SIGTERM);
            sigaddset(&action.sa_mask, SIGHUP);
            sigaction(signal, &action, nullptr);
        }
    });
}

// A slot filled by fill(slot), or -1 when all are taken or fill refuses.
template <typename Fill>
int Register(Action what, Fill fill) {
    InstallHandler();
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].State.compare_exchange_strong(expected, kFilling)) continue;
        slots[i].Owner = getpid();
        slots[i].What = what;
        if (!fill(slots[i])) {
            slots[i].State = kFree;
            return -1;
        }
        slots[i].State.store(kReady, std::memory_order_release);
        return i;
    }
    return -1;
}

}  // namespace

OnInterrupt OnInterrupt::Kill(pid_t pid) {
    return OnInterrupt(Register(Action::Kill, [&](Slot& slot) {
        slot.Pid = pid;
        return pid > 0;
    }));
}

OnInterrupt OnInterrupt::Remove(const std::string& path) {
    return OnInterrupt(Register(Action::Remove, [&](Slot& slot) {
        return !path.empty() && Copy(slot.Path, sizeof slot.Path, path);
    }));
}

OnInterrupt OnInterrupt::RemoveMatching(const std::string& folder, const std::string& prefix) {
    return OnInterrupt(Register(Action::RemoveMatching, [&](Slot& slot) {
        return !prefix.empty() && Copy(slot.Path, sizeof slot.Path, folder) &&
               Copy(slot.Prefix, sizeof slot.Prefix, prefix);
    }));
}

OnInterrupt OnInterrupt::DeleteNamespace(const std::string& name) {
    return OnInterrupt(Register(Action::DeleteNamespace, [&](Slot& slot) {
        return name.find('/') == std::string::npos &&
               Copy(slot.Path, sizeof slot.Path, "/run/netns/" + name);
    }));
}

void OnInterrupt::Forget() {
    if (slot_ < 0) return;
    int ready = kReady;
    // Taken: the handler is undoing it, and the process ends.
    slots[slot_].State.compare_exchange_strong(ready, kFree);
    slot_ = -1;
}

OnInterrupt& OnInterrupt::operator=(OnInterrupt&& other) noexcept {
    if (this != &other) {
        Forget();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

}  // namespace testsupport
