/*
 * Creates sockets with close-on-exec already set, so a concurrent exec cannot inherit them.
 */
#include "platform/sockets.hpp"

#include <sys/socket.h>

namespace zorv::platform {

int open_uninherited_socket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace zorv::platform
