// Building command lines for std::system in tests.
#pragma once

#include <string>

namespace zorv::test {

// `word` as one single-quoted word of a POSIX shell command line.
std::string shell_quote(const std::string& word);

}  // namespace zorv::test
