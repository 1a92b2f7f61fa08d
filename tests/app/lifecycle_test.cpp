// Start-up, the menu choice, the second launch and exit, on a window system
// without windows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "app/command_fixture.hpp"
#include "app/lifecycle.hpp"
#include "device/runtime.hpp"
#include "shell/fake_backend.hpp"
#include "support/fake_phone.hpp"
#include "support/polling.hpp"
#include "support/temp_dir.hpp"
#include "support/processes.hpp"

namespace zorv {
namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    ::setenv("ANALYTICS_OFF", "", 1);
    shell::Config config;
    config.product_name = "ZORV助手";
    config.version = "0.1.4";
    config.identifier = "com.zorv.assistant";
    config.permissions.grant.windows = {"main"};
    config.permissions.allowed = {"event:listen"};
    auto backend = std::make_unique<test::FakeBackend>();
    backend_ = backend.get();
    shell::Builder builder;
    builder.backend(std::move(backend)).setup(setup_application).on_menu_event(handle_menu_event);
    auto app = builder.build(std::move(config));
    ASSERT_TRUE(app) << app.error();
    app_ = *app;
  }
  std::filesystem::path data_dir() const { return dir_.path() / "com.zorv.assistant"; }

  test::TempDir dir_;
  test::FakeBackend* backend_ = nullptr;
  std::shared_ptr<shell::App> app_;
};

TEST_F(Startup, SetupInstallsTheMenuRecordsAppStartAndManagesTheRuntime) {
  ASSERT_FALSE(std::filesystem::exists(data_dir()));
  app_->on_ready();
  ASSERT_TRUE(backend_->menu().has_value());
  EXPECT_EQ(backend_->menu()->entries().back().text, "帮助");
  auto rt = app_->state<Runtime>();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->adb_path().filename(), "adb");
  EXPECT_EQ(rt->adb_path().parent_path().filename(), "platform-tools");
  const auto entries = rt->journal().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "app_start");
  EXPECT_TRUE(std::filesystem::exists(data_dir() / "diagnostics.jsonl"));

  handle_run_event(*app_, shell::RunEvent::ready);
  handle_run_event(*app_, shell::RunEvent::exit);
  const auto after = rt->journal().entries();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].operation, "app_exit");
  EXPECT_EQ(after[1].result, "success");
}

TEST_F(Startup, OnlyTheUpdateItemSendsCheckUpdatesToMain) {
  app_->on_ready();
  app_->add_listener("main", "check-updates", 9);
  for (const char* id : {"Check-updates", "check-updates ", "", "other"}) handle_menu_event(*app_, id);
  backend_->drain();
  EXPECT_TRUE(backend_->evals().empty());
  handle_menu_event(*app_, "check-updates");
  backend_->drain();
  ASSERT_EQ(backend_->evals().size(), 1u);
  EXPECT_EQ(backend_->evals()[0].label, "main");
  EXPECT_NE(backend_->evals()[0].script.find(R"("event":"check-updates")"), std::string::npos);
  EXPECT_NE(backend_->evals()[0].script.find(R"("payload":null)"), std::string::npos);
}

TEST_F(Startup, ASecondLaunchFocusesMainAndWritesNothing) {
  app_->on_ready();
  handle_second_instance(*app_, {"zorv-assistant", "--x"}, "/tmp");
  EXPECT_EQ(backend_->focused(), std::vector<std::string>{"main"});
  EXPECT_EQ(app_->state<Runtime>()->journal().entries().size(), 1u);
  backend_->labels_.clear();  // no window main
  handle_second_instance(*app_, {}, "/");
  EXPECT_EQ(backend_->focused().size(), 1u);
}

TEST_F(Startup, ExitKillsTheRunningAdbChildAndAppExitStaysTheLastEntry) {
  test::FakePhone phone;
  phone.add_fault({{"when", {"devices"}}, {"hang", true}});
  auto rt = phone.runtime(std::chrono::seconds(20));
  ASSERT_TRUE(app_->manage<Runtime>(rt));
  auto context = std::make_shared<test::RecordingContext>();
  context->states.manage<Runtime>(rt);
  shell::Call call(context, "device_action", {{"request", {{"action", "devices"}}}}, "main", 1);
  ASSERT_TRUE(dispatch_command(call));
  ASSERT_EQ(test::wait_for_reports([&] { return phone.calls(); }, 1).size(), 1u);

  const auto start = std::chrono::steady_clock::now();
  handle_run_event(*app_, shell::RunEvent::exit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, adb_stop_limit);
  // Reaped by the time the exit event is handled: nothing of the group runs.
  EXPECT_FALSE(test::process_group_alive(phone.calls()[0].pgid));
  EXPECT_EQ(rt->adb_calls().running(), 0u);

  const auto answer = context->wait(1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  // The abandoned action writes nothing, before or after app_exit.
  const auto entries = rt->journal().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "app_exit");
}

// With XDG_DATA_HOME in a folder that every user may write to, another user
// made the data folder first: the program does not start, says why in one
// line, and nothing of it goes there.
TEST(StartupDataFolder, AnotherUsersDataFolderIsRefusedAndNothingIsWrittenThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const auto shared = dir / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::permissions(shared, std::filesystem::perms::all);
  const auto data = shared / "com.zorv.assistant";
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + data.string() + "'"), 0);
  ::setenv("XDG_DATA_HOME", shared.c_str(), 1);
  ::setenv("ANALYTICS_OFF", "", 1);
  shell::Config config;
  config.product_name = "ZORV助手";
  config.version = "0.1.4";
  config.identifier = "com.zorv.assistant";
  shell::Builder builder;
  builder.backend(std::make_unique<test::FakeBackend>()).setup(setup_application);
  const auto app = builder.build(std::move(config));
  if (app) (*app)->on_ready();  // a start that went on would write its journal there
  EXPECT_TRUE(std::filesystem::is_empty(data));
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), "data folder " + data.string() + ": not a folder of this user (it belongs to user 4242)");
  EXPECT_EQ(std::filesystem::status(data).permissions(), std::filesystem::perms::all);
}

}  // namespace
}  // namespace zorv
