// The bridge as the shell routes it: the per-run key, own commands, facility
// operations under the permissions, events, and answers on the main thread.
#include <gtest/gtest.h>

#include <thread>

#include "shell/app.hpp"
#include "shell/fake_backend.hpp"
#include "shell/permissions.hpp"

namespace zorv::shell {
namespace {

using nlohmann::json;

struct Answer {
  bool ok;
  json value;
  std::thread::id thread;
};

std::optional<Answer> answer_for(const std::vector<test::FakeBackend::Eval>& evals, std::uint64_t id) {
  const std::string prefix = "window.__ZORV_IPC__&&window.__ZORV_IPC__.__reply(" + std::to_string(id) + ",";
  for (const auto& e : evals) {
    if (!e.script.starts_with(prefix)) continue;
    std::string rest = e.script.substr(prefix.size());
    const bool ok = rest.starts_with("true,");
    rest = rest.substr(ok ? 5 : 6);
    rest.pop_back();  // ')'
    return Answer{ok, json::parse(rest), e.thread};
  }
  return std::nullopt;
}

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
    backend_ = backend.get();
    backend_->labels_ = {"main", "other"};

    Builder builder;
    builder.backend(std::move(backend));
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
      return false;
    });
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built) << built.error();
    app_ = *built;
  }

  // Posts a message as the page's bridge would and returns its answer.
  std::optional<Answer> call(const std::string& cmd, const json& args = json::object(), const std::string& label = "main",
                             const std::string& uri = "zorv://localhost/index.html") {
    const auto id = next_id_++;
    app_->on_message(label, uri, json{{"key", app_->bridge_key()}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump());
    backend_->drain_until([&] { return answer_for(backend_->evals(), id).has_value(); });
    return answer_for(backend_->evals(), id);
  }

  test::FakeBackend* backend_ = nullptr;
  std::shared_ptr<App> app_;
  std::vector<std::string> handled_;
  std::uint64_t next_id_ = 1;
};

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

TEST_F(Bridge, DropsMessagesWithoutTheRunKey) {
  const std::vector<std::string> messages{
      json{{"key", "wrong"}, {"id", 1}, {"cmd", "sync_answer"}}.dump(),
      json{{"id", 2}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge_key() + "x"}, {"id", 3}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge_key()}, {"id", -4}, {"cmd", "sync_answer"}}.dump(),
      json{{"key", app_->bridge_key()}, {"id", 5}}.dump(),
      "not json",
      "[1,2]",
  };
  for (const auto& m : messages) app_->on_message("main", "zorv://localhost/index.html", m);
  backend_->drain();
  EXPECT_TRUE(backend_->evals().empty());
  EXPECT_TRUE(handled_.empty());
}

TEST_F(Bridge, ArgumentsMustBeAnObject) {
  const auto id = next_id_++;
  app_->on_message("main", "zorv://localhost/index.html",
                   json{{"key", app_->bridge_key()}, {"id", id}, {"cmd", "sync_answer"}, {"args", 5}}.dump());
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
  EXPECT_EQ(answer->thread, std::this_thread::get_id());
}

TEST_F(Bridge, EventsReachTheListenersOfTheTargetWindowOnly) {
  const auto main_listener = call("event:listen", {{"event", "check-updates"}, {"handler", 41}});
  ASSERT_TRUE(main_listener && main_listener->ok);
  const auto bad = call("event:listen", {{"event", "bad name!"}, {"handler", 1}});
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);

  auto deliveries = [&] {
    std::vector<std::string> out;
    for (const auto& e : backend_->evals()) {
      if (e.script.starts_with("window.__ZORV_IPC_CALLBACK__")) out.push_back(e.label + " " + e.script);
    }
    return out;
  };
  ASSERT_TRUE(app_->emit_to("main", "check-updates", nullptr));
  ASSERT_TRUE(app_->emit_to("other", "check-updates", nullptr));
  ASSERT_TRUE(app_->emit_to("main", "something-else", nullptr));
  backend_->drain();
  const auto first = deliveries();
  ASSERT_EQ(first.size(), 1u);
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

TEST_F(Bridge, ResourcesCloseReleasesAHeldRecordOnce) {
  const auto rid = app_->resources().add(std::make_shared<int>(7));
  EXPECT_TRUE(call("resources:close", {{"rid", rid}})->ok);
  const auto again = call("resources:close", {{"rid", rid}});
  EXPECT_FALSE(again->ok);
  EXPECT_EQ(app_->resources().find(rid), nullptr);
}

TEST(BridgeScript, JsonTextIsSafeInsideAScript) {
  EXPECT_EQ(script_safe_json("\"a\xE2\x80\xA8" "b\xE2\x80\xA9\""), "\"a\\u2028b\\u2029\"");
  EXPECT_EQ(script_safe_json("\"中文\""), "\"中文\"");
}

}  // namespace
}  // namespace zorv::shell

namespace zorv::shell {
namespace {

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
    EXPECT_EQ((*app)->config().permissions.allowed.contains("automation:menu"), allowed);
  }
}

}  // namespace
}  // namespace zorv::shell
