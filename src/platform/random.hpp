// Random bytes from the operating system.
#pragma once

#include <string>

namespace zorv::platform {

// `count` random bytes as lowercase hex (2 * count characters).
std::string random_hex(std::size_t count);

}  // namespace zorv::platform
