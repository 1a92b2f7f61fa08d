// Sockets that stay the program's own: no program it starts inherits one.
#pragma once

namespace zorv::platform {

// Opens a socket as socket() does (`family`, `type`, `protocol` in the
// system's socket constants), marked close-on-exec in the same call, so that
// no child started meanwhile by another thread holds it. The socket, or -1
// with errno set.
int open_uninherited_socket(int family, int type, int protocol);

}  // namespace zorv::platform
