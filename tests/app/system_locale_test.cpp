// system_locale reads the environment afresh on every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

#include "app/dispatch.hpp"
#include "platform/locale.hpp"

namespace zorv {
namespace {

// A null pointer means the variable is unset, which is a different case from an empty string. An
// expected nullopt means that no variable names a usable language.
struct Env {
  const char* language;
  const char* lc_all;
  const char* lc_messages;
  const char* lang;
  std::optional<std::string> expected;
  const char* name;  // the case's test name
};

// The case's name, for gtest's and ctest's listing (the members are pointers).
void PrintTo(const Env& e, std::ostream* os) { *os << e.name; }

class SystemLocale : public ::testing::TestWithParam<Env> {};

// The environment belongs to the whole process, so null has to remove a value that an earlier case
// left behind.
void put(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST_P(SystemLocale, FirstUsableLanguage) {
  const auto& e = GetParam();
  // All four variables are written before the call, so neither the shell's settings nor the
  // previous case can decide the answer.
  put("LANGUAGE", e.language);
  put("LC_ALL", e.lc_all);
  put("LC_MESSAGES", e.lc_messages);
  put("LANG", e.lang);
  EXPECT_EQ(system_locale(), e.expected);
}

// An unusable entry is passed over, not treated as the end of the search: in InvalidBytesSkipped
// the bytes before zh spoil that entry, and fr_FR after the colon gives fr-FR. Encoding and
// modifier are cut off and the underscore becomes a hyphen, so zh_TW.UTF-8@stroke gives zh-TW.
INSTANTIATE_TEST_SUITE_P(
    Environments, SystemLocale,
    ::testing::Values(Env{"zh_CN:en", nullptr, nullptr, "en_US.UTF-8", "zh-CN", "LanguageBeforeLang"},
                      Env{nullptr, nullptr, nullptr, "en_US.UTF-8", "en-US", "LangAlone"},
                      Env{nullptr, nullptr, nullptr, "C", std::nullopt, "LangC"},
                      Env{nullptr, "POSIX", nullptr, "C.UTF-8", std::nullopt, "LcAllPosix"},
                      Env{nullptr, nullptr, nullptr, nullptr, std::nullopt, "NothingSet"},
                      Env{"\xff\xfe" "zh:fr_FR", nullptr, nullptr, nullptr, "fr-FR", "InvalidBytesSkipped"},
                      Env{"\xed\xa0\x80:de", nullptr, nullptr, nullptr, "de", "EncodedSurrogateSkipped"},
                      Env{"", nullptr, "ja_JP.eucJP", "en_GB", "ja-JP", "EmptyLanguageThenLcMessages"},
                      Env{"::", "zh_TW.UTF-8@stroke", nullptr, nullptr, "zh-TW", "EmptyEntriesThenLcAllModifier"},
                      Env{"C", nullptr, nullptr, nullptr, std::nullopt, "LanguageC"}),
    [](const ::testing::TestParamInfo<Env>& case_info) { return std::string(case_info.param.name); });

TEST(SystemLocaleCommand, AsksAgainOnEveryCall) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::unsetenv("LANG");
  ::setenv("LANGUAGE", "zh_CN", 1);
  EXPECT_EQ(system_locale(), "zh-CN");
  ::setenv("LANGUAGE", "en", 1);
  // An answer kept from the first call would still be zh-CN here.
  EXPECT_EQ(system_locale(), "en");
}

// The native side's own words (a refused start's) speak Chinese exactly when
// the page does: the most preferred language is Chinese.
TEST(SystemLocaleCommand, ChineseExactlyWhenThePageIsChinese) {
  ::unsetenv("LANGUAGE");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  struct Case {
    const char* lang;
    bool chinese;
  };
  // zu_ZA shares one letter with zh and zha shares two, so both would pass a test on the leading
  // letters alone. The whole language part has to be zh.
  for (const Case& c : {Case{"zh_CN.UTF-8", true}, Case{"zh_TW.UTF-8@stroke", true}, Case{"zh", true},
                        Case{"zu_ZA.UTF-8", false}, Case{"zha", false}, Case{"en_US.UTF-8", false},
                        Case{"C.UTF-8", false}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.lang == nullptr ? "(unset)" : c.lang);
    put("LANG", c.lang);
    EXPECT_EQ(platform::prefers_chinese(), c.chinese);
  }
  ::setenv("LANGUAGE", "en:zh_CN", 1);
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  // Chinese stands second in LANGUAGE and also in LANG, yet en comes first and decides.
  EXPECT_FALSE(platform::prefers_chinese());
}

}  // namespace
}  // namespace zorv
