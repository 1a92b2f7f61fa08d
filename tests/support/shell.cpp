/*
 * Quotes shell words: a'b becomes 'a'\''b', closing, escaping and reopening the quotes.
 */
#include "support/shell.hpp"

namespace zorv::test {

std::string shell_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace zorv::test
