#include "shell/app.hpp"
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
std::string App::bridge_script() const {
  // Everything the bridge calls is taken there, before any script of the page
  // runs: page code that later replaces a global or a method sees at most the
  // arguments it passes itself, never the run key. The key is only ever
  // joined into the message text by string concatenation.
  return bridge_text::before_key + key_ + bridge_text::after_key;
}

}  // namespace zorv::shell
