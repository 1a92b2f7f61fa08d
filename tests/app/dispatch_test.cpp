// The dispatcher and the synchronous commands.
#include <cstdlib>

#include "app/command_fixture.hpp"

namespace zorv::test {
namespace {

using nlohmann::json;

// start gives an id only for a name the dispatcher takes. Waiting on that id then shows that the
// command is also answered, not merely accepted.
TEST_F(CommandTest, HandlesExactlyTheNineNames) {
  for (const char* name : {"system_locale", "report_ui_event", "lock_for_update", "unlock_after_update",
                           "diagnostics_entries", "supports_auto_update", "device_action", "open_brand_link",
                           "submit_feedback"}) {
    const auto id = start(name);
    ASSERT_TRUE(id.has_value()) << name;
    EXPECT_TRUE(context_->wait(*id).has_value()) << name << " was not answered";
  }
  // Names match exactly: a change of case, a trailing space or a newline is enough to miss.
  // "devices" is an action inside device_action, not a command.
  for (const char* name : {"tenth_command", "", "System_locale", "SUPPORTS_AUTO_UPDATE", "device_action ",
                           "devices", "lock_for_update\n"}) {
    EXPECT_FALSE(start(name).has_value()) << name;
  }
  // Each handled command was called without its arguments and refused them
  // before any work; the names not handled did nothing: no entry at all.
  EXPECT_TRUE(journal().empty()) << journal().front().to_json_text();
}

// The command reads no arguments, so unexpected ones do not make it fail.
TEST_F(CommandTest, SupportsAutoUpdateIsAlwaysTrue) {
  EXPECT_EQ(call("supports_auto_update").text, "true");
  EXPECT_EQ(call("supports_auto_update", {{"anything", 1}, {"else", "x"}}).text, "true");
}

TEST_F(CommandTest, ReportUiEventJournalsTheSevenWords) {
  struct Case {
    std::string event;
    std::optional<std::string> result, code, stage;
  };
  // A case without a result is a word that must not be journalled. The page gets the same null
  // answer either way, so only the journal tells known words from unknown ones.
  const std::vector<Case> cases{
      {"app_active", "success", "ok", "complete"},
      {"mode_usb", "success", "ok", "complete"},
      {"mode_wireless", "success", "ok", "complete"},
      {"help_open", "success", "ok", "complete"},
      {"frontend_error", "error", "unexpected", "frontend"},
      {"frontend_rejection", "error", "unexpected", "frontend"},
      {"vue_error", "error", "unexpected", "frontend"},
      {"App_active", {}, {}, {}},
      {"APP_ACTIVE", {}, {}, {}},
      {"app_active ", {}, {}, {}},
      {"app_start", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    // All cases share one journal, so each is judged by how much it grew and not by its total
    // size.
    const auto before = journal().size();
    const auto answer = call("report_ui_event", {{"event", c.event}});
    EXPECT_TRUE(answer.ok) << c.event;
    EXPECT_EQ(answer.text, "null") << c.event;
    const auto after = journal();
    if (!c.result) {
      EXPECT_EQ(after.size(), before) << c.event;
      continue;
    }
    ASSERT_EQ(after.size(), before + 1) << c.event;
    EXPECT_EQ(after.back().operation, c.event);
    EXPECT_EQ(after.back().result, *c.result);
    EXPECT_EQ(after.back().code, *c.code);
    EXPECT_EQ(after.back().stage, *c.stage);
    EXPECT_EQ(after.back().duration_ms, 0u);
  }
}

TEST_F(CommandTest, ReportUiEventRefusesAMissingOrNonTextEvent) {
  // A number, no event, a null, and an array holding a valid word. Unknown text is accepted and
  // ignored, but a value that is not text is refused with a message naming the argument and the
  // command.
  for (const json& args : {json{{"event", 5}}, json::object(), json{{"event", nullptr}}, json{{"event", {"app_active"}}}}) {
    const auto answer = call("report_ui_event", args);
    EXPECT_FALSE(answer.ok) << args;
    const auto message = answer.value();
    ASSERT_TRUE(message.is_string()) << args;
    EXPECT_NE(message.get<std::string>().find("`event`"), std::string::npos) << message;
    EXPECT_NE(message.get<std::string>().find("report_ui_event"), std::string::npos) << message;
  }
  EXPECT_TRUE(journal().empty());
}

TEST_F(CommandTest, UpdateLockHoldsThePermitUntilUnlock) {
  EXPECT_EQ(call("lock_for_update").text, "null");
  // Locking again while locked succeeds and is not counted: there is still one permit, so the
  // single unlock below frees it.
  EXPECT_EQ(call("lock_for_update").text, "null");
  EXPECT_FALSE(rt_->acquire_operation().has_value()) << "the lock must hold the permit";
  EXPECT_EQ(call("unlock_after_update").text, "null");
  auto permit = rt_->acquire_operation();
  EXPECT_TRUE(permit.has_value()) << "one unlock must free the permit";
}

// An unlock that finds no permit stored still succeeds, so the page may send it without knowing
// whether a lock was taken.
TEST_F(CommandTest, UnlockWithoutALockChangesNothing) {
  const auto answer = call("unlock_after_update");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, "null");
  EXPECT_TRUE(rt_->acquire_operation().has_value());
}

TEST_F(CommandTest, LockWhileADeviceActionRunsIsBusyAndStoresNothing) {
  {
    // The permit lives as long as this variable. The inner block ends the action, and the lock
    // after it can succeed only because of that.
    auto action = rt_->acquire_operation();  // a running device action
    ASSERT_TRUE(action.has_value());
    const auto answer = call("lock_for_update");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text,
              R"({"code":"busy","message":"设备操作或更新安装正在进行，请完成后重试","retryable":true,"stage":"validation"})");
    // A refused lock must leave nothing behind, or the update would seem to hold a permit that
    // belongs to the action.
    EXPECT_FALSE(installation_->permit.has_value());
  }
  // Once the action has ended the lock succeeds.
  EXPECT_EQ(call("lock_for_update").text, "null");
  EXPECT_FALSE(rt_->acquire_operation().has_value());
  EXPECT_EQ(call("unlock_after_update").text, "null");
}

// The expected state is the first one each command looks up. lock_for_update needs two and names
// `rt` first; device_action names `rt` although its request is absent too, so the state is looked
// up before the request is read.
TEST_F(CommandTest, MissingStatesAreTheShellsRejectionNamingArgumentAndCommand) {
  // Replaces only the context. The fixture's rt_ stays alive and is managed again at the end.
  context_ = std::make_shared<RecordingContext>();  // nothing managed
  struct Case {
    std::string command, state;
  };
  for (const auto& c : std::vector<Case>{{"lock_for_update", "rt"},
                                         {"unlock_after_update", "installation"},
                                         {"report_ui_event", "rt"},
                                         {"diagnostics_entries", "rt"},
                                         {"open_brand_link", "rt"},
                                         {"device_action", "rt"}}) {
    // The event and target are valid, so report_ui_event and open_brand_link have only the missing
    // state to complain of.
    const auto answer = call(c.command, {{"event", "app_active"}, {"target", "docs"}});
    EXPECT_FALSE(answer.ok) << c.command;
    const auto text = answer.value().get<std::string>();
    EXPECT_NE(text.find("`" + c.state + "`"), std::string::npos) << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << text;
  }
  // With `rt` alone, lock_for_update misses `installation` next.
  context_->states.manage<Runtime>(rt_);
  EXPECT_NE(call("lock_for_update").value().get<std::string>().find("`installation`"), std::string::npos);
}

TEST_F(CommandTest, DiagnosticsEntriesKeepTheRecordOrder) {
  EXPECT_EQ(call("diagnostics_entries").text, "[]");
  rt_->journal().record("app_start", "success", std::nullopt, 0);
  rt_->journal().record("connect", "error", AppError::new_("adb_timeout", "connect", "超时", true), 1234);
  const auto entries = rt_->journal().entries();
  ASSERT_EQ(entries.size(), 2u);
  const auto text = call("diagnostics_entries").text;
  // The answer must be the text of each entry joined in record order, byte for byte.
  EXPECT_EQ(text, "[" + entries[0].to_json_text() + "," + entries[1].to_json_text() + "]");
  // Also fixes the order of the fields, with duration_ms last before the closing brace. Building
  // the entry as a plain nlohmann::json object would sort the keys and put code first.
  EXPECT_NE(text.find(R"("operation":"connect","result":"error","code":"adb_timeout","stage":"connect","duration_ms":1234})"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace zorv::test
