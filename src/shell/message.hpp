// The bridge's message from the page, read without trusting it:
//   {"key": "<run key>", "id": <unsigned>, "cmd": "<name>", "args": {...}}
// The text is first scanned as a stream of tokens, without building a value:
// that scan refuses a message nested deeper than max_message_depth and keeps
// what it read of `key`, `id` and `cmd` before any fault, so that a message
// the reader cannot take is still answered when it names its call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zorv::shell {

// Levels of arrays and objects a message may hold, the message itself
// counted: the deepest real argument (a feedback's journal entries inside
// its request) stays below ten.
inline constexpr std::size_t max_message_depth = 32;

// A message that is dropped without an answer: it is not the bridge's, or
// it does not say which call it is.
struct DroppedMessage {};

// A message of the bridge that cannot be taken: answered with a rejection.
struct RefusedMessage {
  std::uint64_t id = 0;
  std::string cmd;
  std::string rejection;
};

struct BridgeMessage {
  std::uint64_t id = 0;
  std::string cmd;
  nlohmann::json args;  // an object
};

using ReadMessage = std::variant<DroppedMessage, RefusedMessage, BridgeMessage>;

// Reads one message; only a message that carries `key` is ever answered.
ReadMessage read_bridge_message(std::string_view text, std::string_view key);

}  // namespace zorv::shell
