// The user's preferred interface languages.
#pragma once

#include <string>
#include <vector>

namespace zorv::platform {

// Most preferred first, as language names ("zh-CN", "en"), asked afresh on
// every call. Entries that are not valid UTF-8 are skipped, as are empty ones
// and the "C" and "POSIX" locales.
std::vector<std::string> preferred_ui_languages();

// Whether the interface speaks Chinese, as the page decides it: the most
// preferred language is Chinese ("zh", "zh-CN", "zh-TW", ...). English
// otherwise, also when no language is set.
bool prefers_chinese();

// "zh_CN.UTF-8@euro" -> "zh-CN"; "" for an entry that names no language.
std::string language_name_from_locale(const std::string& entry);

}  // namespace zorv::platform
