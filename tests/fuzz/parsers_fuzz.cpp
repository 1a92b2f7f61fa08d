// The adb output grammars and the address check on arbitrary bytes.
#include <cstdint>
#include <string>
#include <string_view>

#include "device/adb_parsers.hpp"
#include "base/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto normal = zorv::parse_address(text)) {
    // The normal form is an address too, and it is its own normal form.
    auto again = zorv::parse_address(*normal);
    if (!again || *again != *normal) __builtin_trap();
  }
  for (const auto& d : zorv::parse_devices(text)) {
    if (d.serial.empty() || d.status.empty() || d.transport.empty()) __builtin_trap();
  }
  for (const auto& s : zorv::parse_services(text)) {
    if (!zorv::parse_address(s.address)) __builtin_trap();
  }
  const std::string decoded = zorv::text::decode_utf8_lossy(text);
  if (zorv::text::decode_utf8_lossy(decoded) != decoded) __builtin_trap();
  (void)zorv::text::trim(text);
  (void)zorv::validate_config_value("limit", text);
  (void)zorv::validate_serial(text);
  return 0;
}
