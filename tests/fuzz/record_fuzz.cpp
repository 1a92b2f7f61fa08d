// Journal lines read back from arbitrary text.
#include <cstdint>
#include <string_view>

#include "diagnostics/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = zorv::Record::from_json_text(text);
  if (record) {
    // What was read writes back to text that reads the same.
    auto again = zorv::Record::from_json_text(record->to_json_text());
    if (!again || !(*again == *record)) __builtin_trap();
  }
  return 0;
}
