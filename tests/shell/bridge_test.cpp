// The bridge as the shell routes it: the per-run key, own commands, facility
// operations under the permissions, events, and answers on the main thread.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <variant>

#include "shell/app.hpp"
#include "shell/fake_backend.hpp"
#include "shell/message.hpp"
#include "shell/permissions.hpp"

namespace zorv::shell {
namespace {

using nlohmann::json;

// One reply found in the recorded scripts, with the thread recorded for the eval that carried it,
// so a test can check where an answer was delivered as well as what it says.
struct Answer {
  bool ok;
  json value;
  std::thread::id thread;
};

// Finds the reply by the text of the script that carries it. The comma after the id is part of the
// prefix, so looking for id 1 does not match a reply to 12. The first match wins, and nullopt
// means no reply has been recorded so far.
std::optional<Answer> answer_for(const std::vector<test::FakeBackend::Eval>& evals, std::uint64_t id) {
  const std::string prefix = "window.__ZORV_IPC__&&window.__ZORV_IPC__.__reply(" + std::to_string(id) + ",";
  for (const auto& e : evals) {
    if (!e.script.starts_with(prefix)) continue;
    std::string rest = e.script.substr(prefix.size());
    const bool ok = rest.starts_with("true,");
    // The flag and its comma take 5 characters for "true," and 6 for "false,". For example,
    // true,"late") becomes "late") here, and dropping the closing parenthesis leaves plain JSON
    // for the parser.
    rest = rest.substr(ok ? 5 : 6);
    rest.pop_back();  // ')'
    return Answer{ok, json::parse(rest), e.thread};
  }
  return std::nullopt;
}

// Runs each test against a freshly built app on a fake backend. Messages go in through on_message,
// replies and callbacks come back as recorded scripts, and the promises below let a test decide
// when a held worker goes on.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    Capability cap{"main-capability", {"main"}, true, {"shell:default", "updater:default", "process:allow-restart"}};
    Config config;
    config.product_name = "ZORV助手";
    config.version = "0.1.4";
    config.identifier = "com.zorv.test";
    config.permissions = *expand_capability(cap);
    auto backend = std::make_unique<test::FakeBackend>();
    // The builder takes ownership in a moment, so the plain pointer is kept for inspecting scripts
    // later. It must not be used once the app is gone.
    backend_ = backend.get();
    backend_->labels_ = {"main", "other"};

    Builder builder;
    builder.backend(std::move(backend));
    // Returning true claims the command, while false lets it end as "Command x not found". The
    // name is recorded before any comparison, so handled_ also shows commands the handler turned
    // down.
    builder.invoke_handler([this](const Call& call) {
      handled_.push_back(call.name());
      if (call.name() == "sync_answer") {
        call.resolve(true);
        return true;
      }
      if (call.name() == "async_answer") {
        call.spawn([](const Call& c) { c.resolve(json{{"from", "worker"}}); });
        return true;
      }
      if (call.name() == "held_answer") {
        // Answers (a progress message, then the reply) once the test lets it.
        call.spawn([this](const Call& c) {
          // Holds the worker here until release_held, which leaves the test time to reload a page
          // or destroy the app while the call is still open.
          released_.wait();
          c.send_to_callback(7, "progress");
          c.resolve("late");
          // had_app_ has to be written before finished_ is set. The test thread reads it only
          // after waiting on finished_, and that pair is what orders the two accesses.
          had_app_ = c.with_host([](FacilityHost&) {});
          finished_.set_value();
        });
        return true;
      }
      return false;
    });
    auto built = builder.build(std::move(config));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use app_ without
    // checking it.
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
  }

  // Posts a message as the page's bridge would and returns its answer.
  std::optional<Answer> call(const std::string& cmd, const json& args = json::object(), const std::string& label = "main",
                             const std::string& uri = "zorv://localhost/index.html") {
    // Recorded scripts pile up during a test, so each call needs an id of its own, or answer_for
    // could return the reply to an earlier one.
    const auto id = next_id_++;
    app_->on_message(label, uri, json{{"key", app_->bridge().key()}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    // A reply may come from a worker some time after on_message returns, so the backend is drained
    // until the reply shows up in the record.
    backend_->drain_until([&] { return answer_for(backend_->evals(), id).has_value(); });
    return answer_for(backend_->evals(), id);
  }

  // Posts a message as the page's bridge would, without waiting; its id.
  std::uint64_t post(const std::string& cmd, const std::string& label = "main") {
    // Does not drain, so the caller can place a page load or the end of the app between the
    // message and its answer.
    const auto id = next_id_++;
    app_->on_message(label, "zorv://localhost/index.html",
                     json{{"key", app_->bridge().key()}, {"id", id}, {"cmd", cmd}, {"args", json::object()}}.dump());
    return id;
  }
  // Lets the held_answer go on and waits until it is done.
  void release_held() {
    // Usable once per test, since a second set_value or get_future on the same promise throws. A
    // held_answer must have been posted before, otherwise nothing sets finished_ and the wait does
    // not end.
    release_.set_value();
    finished_.get_future().wait();
  }
  // Counts calls to callback 7, the number held_answer sends its progress to. The parenthesis and
  // comma around it keep 17 or 70 from matching.
  std::size_t callbacks_to(const std::string& label) const {
    std::size_t n = 0;
    for (const auto& e : backend_->evals()) {
      if (e.label == label && e.script.find("__ZORV_IPC_CALLBACK__(7,") != std::string::npos) ++n;
    }
    return n;
  }

  // Not owned. It points into what was handed to the builder in SetUp.
  test::FakeBackend* backend_ = nullptr;
  std::shared_ptr<App> app_;
  std::vector<std::string> handled_;
  std::uint64_t next_id_ = 1;
  std::promise<void> release_;
  // Members are initialised in the order of their declaration, so release_ must stay above this
  // line.
  std::shared_future<void> released_ = release_.get_future().share();
  std::promise<void> finished_;
  // Starts as true so that a false seen by a test can only come from the worker's with_host call.
  bool had_app_ = true;
};

// Sends each command from a given window and page address and compares the whole answer, so the
// wording of a refusal is tested along with the decision.
TEST_F(Bridge, RoutesOwnCommandsAndFacilityOperationsUnderThePermissions) {
  struct Case {
    std::string cmd;
    std::string label;
    std::string uri;
    bool ok;
    json value;
  };
  const std::string local = "zorv://localhost/index.html";
  const std::string remote = "https://example.com/";
  // The two refusals differ. A command without permission gets "not allowed by ACL" even if
  // nothing by that name exists, as nothing:at_all shows, while a permitted one that nobody serves
  // gets "not found", as updater:check shows. The same app:version call passes from main and fails
  // from other or from a remote page.
  const std::vector<Case> cases{
      {"sync_answer", "main", local, true, true},
      {"x", "main", local, false, "Command x not found"},
      {"sync_answer", "main", remote, false, "Command sync_answer not allowed by ACL"},
      {"app:version", "main", local, true, "0.1.4"},
      {"app:version", "other", local, false, "Command app:version not allowed by ACL"},
      {"app:version", "main", remote, false, "Command app:version not allowed by ACL"},
      {"window:title", "main", local, true, "title of main"},
      {"process:exit", "main", local, false, "Command process:exit not allowed by ACL"},
      {"window:close", "main", local, false, "Command window:close not allowed by ACL"},
      {"window:set_title", "main", local, false, "Command window:set_title not allowed by ACL"},
      {"updater:check", "main", local, false, "Command updater:check not found"},  // allowed, not registered here
      {"nothing:at_all", "main", local, false, "Command nothing:at_all not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto answer = call(c.cmd, json::object(), c.label, c.uri);
    ASSERT_TRUE(answer) << c.cmd;
    EXPECT_EQ(answer->ok, c.ok) << c.cmd << " from " << c.label << " " << c.uri;
    EXPECT_EQ(answer->value, c.value) << c.cmd << " from " << c.label << " " << c.uri;
  }
  // The refused remote call never reached the handler.
  EXPECT_EQ(std::count(handled_.begin(), handled_.end(), "sync_answer"), 1);
}

// These messages get no reply at all, not even a refusal. Besides a missing or wrong key, a
// negative id, an absent command and text that is not a JSON object have the same result. The key
// with an extra "x" shows that a matching beginning is not enough.
TEST_F(Bridge, DropsMessagesWithoutTheRunKey) {
  const std::vector<std::string> messages{
      json{{"key", "wrong"}, {"id", 1}, {"cmd", "sync_answer"}}.dump(),
      json{{"id", 2}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge().key() + "x"}, {"id", 3}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge().key()}, {"id", -4}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge().key()}, {"id", 5}}.dump(),
      "not json",
      "[1,2]",
  };
  for (const auto& m : messages) app_->on_message("main", "zorv://localhost/index.html", m);
  // Drain before looking, or a reply still waiting in the queue would go unnoticed and the test
  // would pass wrongly.
  backend_->drain();
  EXPECT_TRUE(backend_->evals().empty());
  EXPECT_TRUE(handled_.empty());
}

// Here key, id and command are all valid, so the fault can be reported to the caller. The message
// is refused with a reply that names the command instead of being dropped.
TEST_F(Bridge, ArgumentsMustBeAnObject) {
  const auto id = next_id_++;
  app_->on_message("main", "zorv://localhost/index.html",
                   json{{"key", app_->bridge().key()}, {"id", id}, {"cmd", "sync_answer"}, {"args", 5}}.dump());
  backend_->drain();
  const auto answer = answer_for(backend_->evals(), id);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_NE(answer->value.get<std::string>().find("sync_answer"), std::string::npos);
}

TEST_F(Bridge, AnswersFromWorkersArriveOnTheMainThread) {
  const auto answer = call("async_answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, (json{{"from", "worker"}}));
  // The test's own thread is the main thread here, as it is the one that drains the backend. The
  // value alone would not show which thread delivered it.
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
}

// Follows one listener through its life: registered, reached by a matching event, removed by its
// id, and finally registered again and lost to a page load.
TEST_F(Bridge, EventsReachTheListenersOfTheTargetWindowOnly) {
  const auto main_listener = call("event:listen", {{"event", "check-updates"}, {"handler", 41}});
  ASSERT_TRUE(main_listener && main_listener->ok);
  const auto bad = call("event:listen", {{"event", "bad name!"}, {"handler", 1}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);

  // Rebuilds the list from all scripts recorded so far, so the counts are running totals. A later
  // size of 1 therefore means that nothing new was delivered. Replies start with
  // window.__ZORV_IPC__ followed by && and are not picked up.
  auto deliveries = [&] {
    std::vector<std::string> out;
    for (const auto& e : backend_->evals()) {
      if (e.script.starts_with("window.__ZORV_IPC_CALLBACK__")) out.push_back(e.label + " " + e.script);
    }
    return out;
  };
  // Only the first of these has a listener. The other two miss by window and by event name, and
  // emit_to still reports success for them.
  ASSERT_TRUE(app_->emit_to("main", "check-updates", nullptr));
  ASSERT_TRUE(app_->emit_to("other", "check-updates", nullptr));
  ASSERT_TRUE(app_->emit_to("main", "something-else", nullptr));
  backend_->drain();
  const auto first = deliveries();
  ASSERT_EQ(first.size(), 1u);
  // The id in the delivery is the value that event:listen answered, while 41 is the page's
  // callback number. The comparison by text works because json keeps its object keys sorted, which
  // gives dump a fixed order.
  const json expected = {{"event", "check-updates"}, {"id", main_listener->value}, {"payload", nullptr}};
  EXPECT_EQ(first[0], "main window.__ZORV_IPC_CALLBACK__&&window.__ZORV_IPC_CALLBACK__(41," + expected.dump() + ")");

  ASSERT_TRUE(call("event:unlisten", {{"event", "check-updates"}, {"eventId", main_listener->value}})->ok);
  ASSERT_TRUE(app_->emit_to("main", "check-updates", nullptr));
  backend_->drain();
  EXPECT_EQ(deliveries().size(), 1u);

  // A new page in the window forgets the old page's listeners.
  ASSERT_TRUE(call("event:listen", {{"event", "check-updates"}, {"handler", 42}})->ok);
  app_->on_page_load("main");
  ASSERT_TRUE(app_->emit_to("main", "check-updates", nullptr));
  backend_->drain();
  EXPECT_EQ(deliveries().size(), 1u);
}

// The order matters: the call is posted, the page changes, and only then does the worker answer.
// Both its progress message and its reply are then produced after the new load and must not reach
// it.
TEST_F(Bridge, AnswersMeantForAnEarlierPageLoadAreDropped) {
  const auto before = post("held_answer");
  app_->on_page_load("main");
  release_held();
  backend_->drain();
  EXPECT_FALSE(answer_for(backend_->evals(), before)) << "the earlier load's reply reached the new one";
  EXPECT_EQ(callbacks_to("main"), 0u) << "the earlier load's progress reached the new one";
  // The new load's own calls are answered.
  const auto after = call("async_answer");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->ok);
}

// The same sequence as the test before, but the reload hits a different window than the one that
// made the call, so both the progress and the reply must still arrive.
TEST_F(Bridge, AReloadOfOneWindowKeepsTheAnswersOfAnother) {
  const auto other = post("held_answer", "other");
  app_->on_page_load("main");
  release_held();
  backend_->drain();
  const auto answer = answer_for(backend_->evals(), other);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value, "late");
  EXPECT_EQ(callbacks_to("other"), 1u);
}

TEST_F(Bridge, AnAnswerAfterTheApplicationIsGoneIsDropped) {
  (void)post("held_answer");
  app_.reset();  // the window system goes with it
  // The backend went away with the app, so the pointer is cleared. From here on the test may use
  // only the fixture's own promises and had_app_.
  backend_ = nullptr;
  // The worker now sends progress and resolves on a Call whose app no longer exists. Both must
  // return quietly for it to reach with_host, which reports false.
  release_held();
  EXPECT_FALSE(had_app_);
}

TEST_F(Bridge, ADeeplyNestedMessageIsRefusedAndTheNextCallAnswered) {
  // Brackets are joined as plain text, so the test itself never builds a json value 200000 levels
  // deep.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const auto id = next_id_++;
  app_->on_message("main", "zorv://localhost/index.html",
                   R"({"key":")" + app_->bridge().key() + R"(","id":)" + std::to_string(id) +
                       R"(,"cmd":"sync_answer","args":{"deep":)" + deep + "}}");
  // The same without the key gets no answer.
  app_->on_message("main", "zorv://localhost/index.html",
                   R"({"key":"x","id":99,"cmd":"sync_answer","args":{"deep":)" + deep + "}}");
  backend_->drain();
  const auto refused = answer_for(backend_->evals(), id);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->value,
            "invalid args `deep` for command `sync_answer`: the message is nested deeper than 32 levels");
  EXPECT_FALSE(answer_for(backend_->evals(), 99));
  // The refusal comes from reading the message, before the command is routed, so the handler saw
  // neither of the two.
  EXPECT_TRUE(handled_.empty());

  const auto next = call("sync_answer");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ok);
}

// Checks the reader by itself, without an app. A fault is refused only if key, id and command were
// read before it; otherwise the message is dropped, because there is no proven sender or no call
// to answer. That is why the cases with the key or the id placed after broken arguments end as
// "dropped".
TEST(BridgeMessage, ReadsTheMessageOrSaysWhyNot) {
  // Makes arrays inside each other, so nested(3) is [[[]]].
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto message = [](const std::string& args) { return R"({"key":"k","id":7,"cmd":"c","args":)" + args + "}"; };
  struct Case {
    std::string text;
    std::string outcome;  // "read", "dropped", or the rejection
  };
  // The message object is level 1 and its arguments are level 2, so nested(30) inside them reaches
  // exactly 32 and nested(31) reaches 33. Passed as the arguments directly, nested(31) stays
  // within the limit and fails only for not being an object. Byte positions count from 1: the text
  // before the arguments takes 35 bytes, and the stray x in {"a":1} x is the 9th after it, hence
  // byte 44.
  const std::vector<Case> cases{
      {message(R"({"a":1})"), "read"},
      {R"({"key":"k","id":7,"cmd":"c"})", "read"},
      {message("null"), "read"},
      {message(R"({"a":"\ud83d\ude00"})"), "read"},  // a proper pair
      // The message, its arguments and 30 levels inside them.
      {message(R"({"a":)" + nested(30) + "}"), "read"},
      {message(R"({"a":)" + nested(31) + "}"),
       "invalid args `a` for command `c`: the message is nested deeper than 32 levels"},
      // Feedback logs reach their reader through the message.
      {message(R"({"request":{"request_key":"k","description":"hello","contact":"","logs":[)" + nested(60000) + "]}}"),
       "invalid args `request` for command `c`: the message is nested deeper than 32 levels"},
      {message(nested(32)), "invalid args `args` for command `c`: the message is nested deeper than 32 levels"},
      {message("5"), "invalid args `args` for command `c`: expected an object"},
      {message(nested(31)), "invalid args `args` for command `c`: expected an object"},
      {message(R"({"event":"app_active","note":"\ud800"})"),
       "invalid args `note` for command `c`: the message holds a lone UTF-16 surrogate (byte 72)"},
      {message(R"({"request":{"description":"hello \udc00 world"}})"),
       "invalid args `request` for command `c`: the message holds a lone UTF-16 surrogate (byte 74)"},
      {message(R"({"a":1} x)"), "invalid args `args` for command `c`: the message is not valid JSON (byte 44)"},
      // Not the bridge's, or not saying which call it is.
      {R"({"key":"x","id":7,"cmd":"c","args":{}})", "dropped"},
      {R"({"id":7,"cmd":"c","args":{}})", "dropped"},
      {R"({"id":7,"cmd":"c","args":{"a":"\ud800"},"key":"k"})", "dropped"},
      {R"({"key":"k","cmd":"c","args":{"a":)" + nested(100) + R"(},"id":7})", "dropped"},
      {R"({"key":"k","id":-7,"cmd":"c","args":{}})", "dropped"},
      {R"({"key":"k","id":7,"args":{}})", "dropped"},
      {"[1,2]", "dropped"},
      {R"("k")", "dropped"},
      {"not json", "dropped"},
      {nested(100000), "dropped"},
  };
  for (const auto& c : cases) {
    const auto read = read_bridge_message(c.text, "k");
    // Some texts run to 200000 characters, so failure messages show only the beginning.
    const std::string shown = c.text.substr(0, 80);
    if (c.outcome == "read") {
      ASSERT_TRUE(std::holds_alternative<BridgeMessage>(read)) << shown;
      EXPECT_EQ(std::get<BridgeMessage>(read).id, 7u);
      EXPECT_EQ(std::get<BridgeMessage>(read).cmd, "c");
      // Holds for the cases with null or absent arguments too, so a command can count on getting
      // an object.
      EXPECT_TRUE(std::get<BridgeMessage>(read).args.is_object()) << shown;
    } else if (c.outcome == "dropped") {
      EXPECT_TRUE(std::holds_alternative<DroppedMessage>(read)) << shown;
    } else {
      ASSERT_TRUE(std::holds_alternative<RefusedMessage>(read)) << shown;
      EXPECT_EQ(std::get<RefusedMessage>(read).id, 7u);
      EXPECT_EQ(std::get<RefusedMessage>(read).cmd, "c");
      EXPECT_EQ(std::get<RefusedMessage>(read).rejection, c.outcome) << shown;
    }
  }
  const auto read = read_bridge_message(message(R"({"a":[1,{"b":null}]})"), "k");
  ASSERT_TRUE(std::holds_alternative<BridgeMessage>(read));
  // In a json initializer list, braces make an object only if every element is a pair starting
  // with a string. {1, ...} therefore becomes an array, matching the text above.
  EXPECT_EQ(std::get<BridgeMessage>(read).args, (json{{"a", {1, {{"b", nullptr}}}}}));
}

// The first close takes the record out of the table, so a second close with the same id must fail
// instead of succeeding silently.
TEST_F(Bridge, ResourcesCloseReleasesAHeldRecordOnce) {
  const auto rid = app_->resources().add(std::make_shared<int>(7));
  EXPECT_TRUE(call("resources:close", {{"rid", rid}})->ok);
  const auto again = call("resources:close", {{"rid", rid}});
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(app_->resources().find(rid), nullptr);
}

TEST(BridgeScript, JsonTextIsSafeInsideAScript) {
  // U+2028 and U+2029 may stand raw in JSON but ended a line in older JavaScript string literals,
  // so they must be escaped. The literal is split before "b" because b is a hex digit and would
  // otherwise be read as part of \xA8.
  EXPECT_EQ(script_safe_json("\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""), "\"a\\u2028b\\u2029\"");
  EXPECT_EQ(script_safe_json("\"中文\""), "\"中文\"");
}

}  // namespace
}  // namespace zorv::shell

namespace zorv::shell {
namespace {

// The argument is given in both rounds and the build succeeds in both. Without allow_automation it
// is ignored and does not cause an error.
TEST(Automation, OnlyABuildThatAllowsItAcceptsTheArgument) {
  for (bool allowed : {false, true}) {
    Config config;
    config.identifier = "com.zorv.test";
    config.permissions.grant.windows = {"main"};
    Builder builder;
    builder.backend(std::make_unique<test::FakeBackend>())
        .arguments({"zorv-assistant", "--automation"})
        .allow_automation(allowed);
    auto app = builder.build(std::move(config));
    ASSERT_TRUE(app);
    EXPECT_EQ((*app)->automation(), allowed);
    // The permission must follow the switch too, or a build without automation would still let
    // pages call automation:menu.
    EXPECT_EQ((*app)->config().permissions.allowed.contains("automation:menu"), allowed);
  }
}

}  // namespace
}  // namespace zorv::shell
