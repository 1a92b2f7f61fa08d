// The fixed words a journal entry may carry. Compared byte for byte.
#pragma once

#include <string_view>

namespace zorv::vocabulary {

// The operation word for a fatal fault of the native side; nothing writes it yet.
inline constexpr std::string_view fault_word = "native_fault";

bool is_operation(std::string_view word);
bool is_result(std::string_view word);
bool is_code(std::string_view word);
bool is_stage(std::string_view word);

}  // namespace zorv::vocabulary
