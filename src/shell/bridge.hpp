// The bridge between the page and the program: the run key, the script the
// page gets before its own scripts run, the reading of its messages, and the
// script texts that carry answers and callbacks back to the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/message.hpp"

namespace zorv::shell {

class Bridge {
 public:
  explicit Bridge(std::string key) : key_(std::move(key)) {}

  // The run key: only a message that carries it is ever answered.
  const std::string& key() const { return key_; }
  // The bridge script with the run key in place.
  std::string script() const;
  // Reads one message of the page.
  ReadMessage read(std::string_view text) const { return read_bridge_message(text, key_); }

  // The script that settles the page's call `id` with `json_text`.
  static std::string reply_script(std::uint64_t id, bool ok, std::string json_text);
  // The script that hands `json_text` to the page's callback `callback_id`.
  static std::string callback_script(std::uint64_t callback_id, std::string json_text);

 private:
  std::string key_;
};

// Makes a JSON text safe to place inside a script.
std::string script_safe_json(std::string json_text);

}  // namespace zorv::shell
