// The page's commands through the real bridge.
#include <gtest/gtest.h>

#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;

// One session serves the whole test: the event has to be reported before the journal is read,
// since the entry looked up further down is the one this call leaves.
TEST(Commands, ReportedEventComesBackFromTheJournalInRecordOrder) {
  RunDirs dirs;
  auto session = Session::launch(dirs);
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;
  const auto reported = s.invoke("report_ui_event", {{"event", "help_open"}});
  EXPECT_TRUE(reported.ok);
  EXPECT_TRUE(reported.value.is_null());

  // Key order as the page sees it (the WebDriver reply reorders object keys).
  const json r = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    window.__ZORV_IPC__.invoke('diagnostics_entries', {}).then(entries => {
      const last = entries.filter(e => e.operation === 'help_open').pop();
      done(last ? {keys: Object.keys(last), entry: last} : null);
    }, e => done({error: String(e)}));
  )JS");
  // A journal without a help_open entry makes the script answer null, which stops the test here,
  // before any key is looked up.
  ASSERT_TRUE(r.is_object()) << r;
  // Six plain strings in braces make a JSON array, so equality also checks order; the outer
  // parentheses keep the macro from splitting at the commas.
  EXPECT_EQ(r["keys"], (json{"time", "operation", "result", "code", "stage", "duration_ms"}));
  EXPECT_EQ(r["entry"]["result"], "success");
  EXPECT_EQ(r["entry"]["code"], "ok");
  EXPECT_EQ(r["entry"]["stage"], "complete");
  EXPECT_EQ(r["entry"]["duration_ms"], 0);

  EXPECT_EQ(s.invoke("supports_auto_update").value, true);
  // An argument the command does not know leaves its answer unchanged.
  EXPECT_EQ(s.invoke("supports_auto_update", {{"whatever", 1}}).value, true);
  // Command names are case-sensitive: one capital letter makes the call fail, with the message in
  // value.
  const auto tenth = s.invoke("Supports_auto_update");
  EXPECT_FALSE(tenth.ok);
  EXPECT_EQ(tenth.value, "Command Supports_auto_update not found");
  const auto number = s.invoke("report_ui_event", {{"event", 7}});
  EXPECT_FALSE(number.ok);
  EXPECT_TRUE(number.value.is_string());
}

}  // namespace
}  // namespace zorv::window_test
