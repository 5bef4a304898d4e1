// placeholder: compiling stubs until the transport lands
#include "net/WSocket.h"
TWSocket::TWSocket() {}
TWSocket::~TWSocket() {}
bool TWSocket::Connect(int, const char*, int64_t, int, int) { return false; }
void TWSocket::Close() {}
int TWSocket::Send(const void*, int) { return -1; }
int TWSocket::Receive(void*, int, int64_t) { return 0; }
int TWSocket::ReceiveAll(void*, int, int64_t) { return 0; }
void TWSocket::Drain() {}
bool TWSocket::HasPendingInput() { return false; }
bool TWSocket::SetNonBlocking(int) { return false; }
bool TWSocket::SetReceiveTimeout(int) { return false; }
bool TWSocket::SetSendTimeout(int) { return false; }
bool TWSocket::WaitReadable(int64_t) { return false; }
bool TWSocket::WaitWritable(int64_t) { return false; }
