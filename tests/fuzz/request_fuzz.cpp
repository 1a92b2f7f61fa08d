// Device requests decoded from arbitrary JSON text.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // With exceptions turned off by the false argument, malformed text comes back as a discarded
  // value and leaves here, so from_json gets parsed JSON only.
  auto value = nlohmann::json::parse(data, data + size, nullptr, false);
  if (value.is_discarded()) return 0;
  auto request = zorv::Request::from_json(value);
  if (request) {
    (void)request->action();
  } else if (request.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
