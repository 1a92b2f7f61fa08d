#include "shell/bridge.hpp"

#include "shell/bridge_script_text.hpp"

namespace zorv::shell {

std::string script_safe_json(std::string text) {
  // U+2028 and U+2029 end a line inside a script; escape them in JSON strings.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xE2 &&
        static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The script is bridge_script.js, with the run key in place of its
// placeholder.
std::string Bridge::script() const {
  // Everything the bridge calls is taken there, before any script of the page
  // runs: page code that later replaces a global or a method sees at most the
  // arguments it passes itself, never the run key. The key is only ever
  // joined into the message text by string concatenation.
  return bridge_text::before_key + key_ + bridge_text::after_key;
}

std::string Bridge::reply_script(std::uint64_t id, bool ok, std::string json_text) {
  return "window.__ZORV_IPC__&&window.__ZORV_IPC__.__reply(" + std::to_string(id) + "," + (ok ? "true" : "false") +
         "," + script_safe_json(std::move(json_text)) + ")";
}

std::string Bridge::callback_script(std::uint64_t callback_id, std::string json_text) {
  return "window.__ZORV_IPC_CALLBACK__&&window.__ZORV_IPC_CALLBACK__(" + std::to_string(callback_id) + "," +
         script_safe_json(std::move(json_text)) + ")";
}

}  // namespace zorv::shell
