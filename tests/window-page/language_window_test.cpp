// The page's language in the real window: the document language is set
// before the page mounts, the system language comes from the program's
// system_locale, and a chosen language is kept across a restart.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "window/page.hpp"

namespace zorv::page_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace window_test;

// The program with one language list: LANGUAGE as given, the locale itself
// plain C (so that only LANGUAGE names a language).
LaunchOptions with_language(const std::string& language) {
  LaunchOptions options;
  options.env["LANGUAGE"] = language;
  options.env["LANG"] = "C.UTF-8";
  options.env["LC_ALL"] = std::nullopt;
  options.env["LC_MESSAGES"] = std::nullopt;
  options.env["ANALYTICS_OFF"] = "1";
  return options;
}

std::unique_ptr<Session> start(const RunDirs& dirs, const std::string& language) {
  auto session = Session::launch(dirs, with_language(language));
  if (!session) throw std::runtime_error(session.error());
  return std::move(*session);
}

// Waits until the page has mounted and its language has settled on `lang`.
void wait_language(Page& page, const std::string& lang, const std::string& stepper_first) {
  page.wait_for(tid("stepper"));
  page.wait_until("document.documentElement.lang === " + quote(lang), 10s, "lang " + lang);
  page.wait_until("document.querySelector('[data-testid=\"stepper\"]').innerText.includes(" +
                      quote(stepper_first) + ")",
                  10s, "the stepper in " + lang);
}

std::string pressed(Page& page) {
  return page.session()
      .execute("const b = document.querySelector('[data-testid^=\"language-\"][aria-pressed=\"true\"]');"
               "return b ? b.dataset.testid : '';")
      .get<std::string>();
}

struct SystemCase {
  const char* language;  // LANGUAGE of the program
  const char* locale;    // what system_locale answers
  const char* lang;      // the document's lang
  const char* step_one;  // the first step's title
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << "LANGUAGE=" << c.language; }

class SystemLanguage : public ::testing::TestWithParam<SystemCase> {};

// The web view's own language list says English either way; only
// system_locale carries LANGUAGE's choice.
TEST_P(SystemLanguage, FollowsTheProgramsSystemLocale) {
  const SystemCase& c = GetParam();
  RunDirs dirs;
  auto session = start(dirs, c.language);
  Page page(*session);
  wait_language(page, c.lang, c.step_one);

  EXPECT_EQ(session->invoke("system_locale").value, c.locale);
  EXPECT_EQ(pressed(page), "language-system");
  EXPECT_EQ(page.text(tid("language-system")), std::string(c.lang) == "en" ? "System" : "跟随系统");
  EXPECT_EQ(session->execute("return document.title;"), "ZORV助手");
}

INSTANTIATE_TEST_SUITE_P(Locales, SystemLanguage,
                         ::testing::Values(SystemCase{"en_US", "en-US", "en", "Connect phone"},
                                           SystemCase{"zh_CN", "zh-CN", "zh-CN", "连接手机"},
                                           SystemCase{"zh_TW:en_US", "zh-TW", "zh-CN", "连接手机"},
                                           SystemCase{"fr_FR:zh_CN", "fr-FR", "en", "Connect phone"}),
                         [](const ::testing::TestParamInfo<SystemCase>& param_info) {
                           std::string name = param_info.param.language;
                           for (char& ch : name) {
                             if (ch == ':') ch = '_';
                           }
                           return name;
                         });

// The page script sets the stored language on the document before its first
// element is drawn. To watch the moment of mounting, the page script runs a
// second time in the same window (a fresh module instance after the first is
// unmounted) with the document's lang reset to the start page's "zh-CN".
TEST(PageStart, SetsTheDocumentLanguageBeforeMounting) {
  RunDirs dirs;
  auto session = start(dirs, "zh_CN");
  Page page(*session);
  wait_language(page, "zh-CN", "连接手机");

  const json script = session->execute(
      "const s = document.querySelector('script[type=module]'); return s ? s.getAttribute('src') : null;");
  ASSERT_TRUE(script.is_string());

  page.click(tid("language-en"));
  wait_language(page, "en", "Connect phone");

  const json seen = session->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const root = document.getElementById('app');"
      "root.__vue_app__.unmount();"
      "document.documentElement.setAttribute('lang', 'zh-CN');"
      "const seen = {};"
      "for (const name of ['insertBefore', 'appendChild']) {"
      "  const original = root[name].bind(root);"
      "  root[name] = (node, ...rest) => {"
      "    if (seen.lang === undefined) { seen.lang = document.documentElement.lang; seen.text = node.textContent; }"
      "    return original(node, ...rest); };"
      "}"
      "import(arguments[0] + '?again').then(() => done(seen), e => done({error: String(e)}));",
      json::array({script}));
  ASSERT_FALSE(seen.contains("error")) << seen;
  EXPECT_EQ(seen.value("lang", ""), "en");
  // The first thing drawn is already English.
  EXPECT_NE(seen.value("text", "").find("Connect phone"), std::string::npos) << seen;
  EXPECT_EQ(page.cjk_lines(), json::array());
}

// A choice is stored and holds against the system language after a restart;
// "follow system" then brings the system language back and is kept as well.
TEST(LanguageChoice, SurvivesARestart) {
  RunDirs dirs;
  {
    auto session = start(dirs, "zh_CN");
    Page page(*session);
    wait_language(page, "zh-CN", "连接手机");
    page.click(tid("language-en"));
    wait_language(page, "en", "Connect phone");
    session->close_window();
    ASSERT_TRUE(session->wait_for_exit());
  }
  {
    auto session = start(dirs, "zh_CN");
    Page page(*session);
    wait_language(page, "en", "Connect phone");
    EXPECT_EQ(pressed(page), "language-en");
    EXPECT_EQ(page.cjk_lines(), json::array());
    page.click(tid("language-system"));
    wait_language(page, "zh-CN", "连接手机");
    session->close_window();
    ASSERT_TRUE(session->wait_for_exit());
  }
  {
    auto session = start(dirs, "en_US");
    Page page(*session);
    wait_language(page, "en", "Connect phone");
    EXPECT_EQ(pressed(page), "language-system");
  }
}

}  // namespace
}  // namespace zorv::page_test
