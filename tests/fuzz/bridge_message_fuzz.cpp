// The bridge's messages from arbitrary text, as a hostile page could post
// them with the run key: read, refused by name, or dropped; never a crash.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "shell/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = zorv::shell::read_bridge_message(text, "k");
  if (const auto* message = std::get_if<zorv::shell::BridgeMessage>(&read)) {
    if (!message->args.is_object()) __builtin_trap();
  } else if (const auto* refused = std::get_if<zorv::shell::RefusedMessage>(&read)) {
    if (refused->rejection.empty()) __builtin_trap();
  }
  return 0;
}
