#pragma once
// A camera's name looked up to its first IPv4 address, the one lookup every part of the program
// uses. A lookup cannot be cut off, so the stoppable form runs it on a thread of its own and
// stops waiting at once on a stop; the thread ends on its own when the resolver gives up,
// keeping what it writes alive by itself.
#include <string>

#include "net/Stop.h"

namespace net {

// A numeric IPv4 address, taken without a lookup as the camera connection reads it (inet_aton:
// "127.1" is 127.0.0.1, "0x7f.0.0.1" too, text after a blank ignored): true with its dotted
// form in dotted; false, dotted untouched, for anything else.
bool DottedIPv4(const char* text, std::string& dotted);

// Blocking. The first address of the answer, in the answer's order (gethostbyname_r:
// getaddrinfo would re-sort them by its own preferences), dotted; false with the resolver's
// message otherwise. A "scheme://" before the name is skipped.
bool FirstIPv4(const char* host, std::string& address, std::string& error);

enum class LookupEnd { Found, Failed, Stopped };

// FirstIPv4, ended early by a stop through stop (Stopped, nothing set). A token that cannot
// stop looks the name up on the calling thread. The lookup thread is started from the calling
// thread, so it shares that thread's namespaces (and so its resolver configuration).
LookupEnd LookUp(const char* host, StopToken stop, std::string& address, std::string& error);

}  // namespace net
