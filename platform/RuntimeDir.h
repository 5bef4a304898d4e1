#pragma once
// The windows' runtime directory when the session names none.

namespace platform {

// Without XDG_RUNTIME_DIR (a session not started through a login manager, a virtual display, a
// container) Qt warns at start and takes <temp>/runtime-<user>. Names that same directory in
// XDG_RUNTIME_DIR before Qt looks, only when it is (or can be made) a private directory of this
// user, so that nothing changes but the warning. Does nothing when XDG_RUNTIME_DIR is set.
void NameRuntimeDirectory();

}  // namespace platform
