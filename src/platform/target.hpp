// The operating system and processor this program is built for, in the words
// that its reports and its update checks send.
#pragma once

#include <string_view>

namespace zorv::platform {

#if defined(__linux__)
inline constexpr std::string_view os_name = "linux";
#else
#error "no operating-system name for this platform"
#endif

#if defined(__x86_64__)
inline constexpr std::string_view arch_name = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view arch_name = "aarch64";
#else
#error "no processor name for this platform"
#endif

}  // namespace zorv::platform
