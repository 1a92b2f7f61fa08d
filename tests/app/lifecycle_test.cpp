// Start-up, the menu choice, the second launch and exit, on a window system
// without windows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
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

ino_t inode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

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

// A start (the real builder, without windows) with the environment `env`
// (nullopt removes a variable; the test's own is back afterwards, once
// `started`, when given, has seen the environment as the start left it) and a
// single-instance folder under XDG_RUNTIME_DIR; its setup runs when it is built.
std::expected<std::shared_ptr<shell::App>, std::string> start_with(
    std::map<std::string, std::optional<std::string>> env, const std::function<void()>& started = {}) {
  env.emplace("ANALYTICS_OFF", "");
  const auto put = [](const std::map<std::string, std::optional<std::string>>& values) {
    for (const auto& [name, value] : values) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& [name, value] : env) {
    const char* now = std::getenv(name.c_str());
    before[name] = now != nullptr ? std::optional<std::string>(now) : std::nullopt;
  }
  put(env);
  struct Restore {
    std::function<void()> run;
    ~Restore() { run(); }
  } restore{[&] { put(before); }};
  shell::Config config;
  config.product_name = "ZORV助手";
  config.version = "0.1.4";
  config.identifier = "com.zorv.assistant";
  shell::Builder builder;
  builder.backend(std::make_unique<test::FakeBackend>()).setup(setup_application);
  builder.single_instance([](shell::App&, const std::vector<std::string>&, const std::string&) {});
  auto app = builder.build(std::move(config));
  if (app && *app) (*app)->on_ready();  // a start that went on writes its journal
  if (started) started();
  return app;
}

// Every entry under `folder` with its owner and mode.
std::vector<std::string> tree_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
    struct stat st{};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode & 07777));
  }
  return out;
}

// What a start as root in the home `theirs` of user 4242 says of `folders`.
std::string theirs_said(const std::filesystem::path& theirs, const std::string& folders) {
  return folders + ": " + theirs.string() +
         " belongs to user 4242, not to user root, who runs the program; start the program as user 4242";
}
std::string home_said(const std::filesystem::path& theirs, const char* data) {
  return theirs_said(theirs, "HOME " + theirs.string() + ", data folder " + (theirs / data).string() +
                                 ", cache folder " + (theirs / ".cache").string());
}

// Started as root with another user's environment, or with the user's data
// folder holding another user's entry: the start is refused before anything
// is made (the single-instance folder comes first), nothing is written, and
// the one line names the folder, its owner and what to do. Root whose HOME is
// a user's home, or whose folders lie in one, also through a link or where an
// earlier root run left root's folders in it, starts as that user only.
TEST(StartupDataFolder, AnotherUsersFolderOrEntryRefusesTheStartBeforeAnythingIsMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* planted;       // run as user 4242 in their home
    void (*root_made)(const fs::path& dir, const fs::path& theirs);  // then by root
    bool users_home;           // HOME is theirs, else root's own
    const char* data_home;     // XDG_DATA_HOME in `dir`, or nullptr: HOME's
    std::string (*said)(const fs::path& dir, const fs::path& theirs);
  };
  const std::vector<Case> cases{
      {"a shared XDG_DATA_HOME where another user made the data folder", "", 
       [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "shared");
         fs::permissions(dir / "shared", fs::perms(01777));
         ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + (dir / "shared/com.zorv.assistant").string() + "'"), 0);
       },
       false, "shared",
       [](const fs::path& dir, const fs::path&) {
         const auto data = (dir / "shared/com.zorv.assistant").string();
         return "data folder " + data + ": " + data +
                " belongs to user 4242, not to user root, who runs the program; start the program as user 4242";
       }},
      {"the user's home through sudo -E, with nothing of the program yet", "mkdir -p .local/share .cache", nullptr,
       true, nullptr,
       [](const fs::path&, const fs::path& theirs) { return home_said(theirs, ".local/share/com.zorv.assistant"); }},
      {"the user's home through sudo -E, where an earlier root run left root's folders", "",
       [](const fs::path&, const fs::path& theirs) {
         fs::create_directories(theirs / ".local/share/com.zorv.assistant");
         fs::create_directories(theirs / ".cache");
         fs::create_directories(theirs / ".android");
         for (const char* folder : {".local", ".local/share", ".cache", ".android"}) {
           fs::permissions(theirs / folder, fs::perms::owner_all);
         }
       },
       true, nullptr,
       [](const fs::path&, const fs::path& theirs) { return home_said(theirs, ".local/share/com.zorv.assistant"); }},
      {"root's own HOME, with XDG_DATA_HOME in the user's home behind their link to root's folder",
       "ln -s ../root-local .local", [](const fs::path& dir, const fs::path&) {
         fs::create_directories(dir / "root-local" / "share");
       },
       false, "home/.local/share",
       [](const fs::path&, const fs::path& theirs) {
         return theirs_said(theirs, "data folder " + (theirs / ".local/share/com.zorv.assistant").string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const auto theirs = dir / "home";
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 4242, 4242), 0);
    if (*c.planted != '\0') {
      ASSERT_EQ(test::run_as(4242, "cd '" + theirs.string() + "' && " + c.planted), 0);
    }
    if (c.root_made != nullptr) c.root_made(dir.path(), theirs);
    const auto roots_home = dir / "root-home";
    fs::create_directories(roots_home);
    const auto runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const auto before = tree_of(dir.path());
    const std::optional<std::string> data_home =
        c.data_home ? std::optional((dir / c.data_home).string()) : std::nullopt;
    const auto app = start_with({{"HOME", (c.users_home ? theirs : roots_home).string()},
                                 {"XDG_DATA_HOME", data_home},
                                 {"XDG_CACHE_HOME", std::nullopt},
                                 {"XDG_RUNTIME_DIR", runtime.string()}});
    EXPECT_EQ(tree_of(dir.path()), before) << "something was made";
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error(), c.said(dir.path(), theirs));
  }

  // The user's own data folder holding an entry of another user's: the one
  // command gives back that entry.
  test::TempDir dir;
  const auto data = dir / "com.zorv.assistant";
  fs::create_directories(data / "backups");
  test::write_file(data / "backups" / "3132.json", "{}");
  ASSERT_EQ(::chown((data / "backups").c_str(), 4242, 4242), 0);
  const auto before = tree_of(data);
  const auto app = start_with({{"HOME", dir.path().string()},
                               {"XDG_DATA_HOME", dir.path().string()},
                               {"XDG_RUNTIME_DIR", (dir / "runtime").string()}});
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().starts_with("data folder " + data.string() + ": " + (data / "backups").string() +
                                      " belongs to user 4242, not to user root, who runs the program; to give it "
                                      "back, run as root:\nfind " + dir.path().string() + " -xdev -uid 0 -inum " +
                                      std::to_string(inode_of(data)) + " -execdir sh -c '"))
      << app.error();
  EXPECT_EQ(tree_of(data), before);
}

// A cache folder shared by everyone (XDG_CACHE_HOME in /tmp): the names that
// libraries write in it are anyone's, so the start makes a folder of its own
// there, 0700, and points XDG_CACHE_HOME at it; the next start uses it again.
// Another user's folder of that name made first refuses the start as a data
// folder of theirs does.
TEST(StartupCacheFolder, ASharedCacheFolderGivesWayToAFolderOfTheProgramsOwnInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  namespace fs = std::filesystem;
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const auto shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const auto theirs = shared / "mesa_shader_cache";
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + theirs.string() + "'"), 0);
  const auto runtime = dir / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  fs::create_directories(dir / "home");
  const auto own = shared / "com.zorv.assistant.cache";
  const auto start = [&](std::optional<std::string>& cache_home) {
    return start_with({{"HOME", (dir / "home").string()},
                       {"XDG_DATA_HOME", (dir / "data").string()},
                       {"XDG_CACHE_HOME", shared.string()},
                       {"XDG_RUNTIME_DIR", runtime.string()}},
                      [&] {
                        const char* now = std::getenv("XDG_CACHE_HOME");
                        cache_home = now != nullptr ? std::optional<std::string>(now) : std::nullopt;
                      });
  };
  for (const char* round : {"made", "used again"}) {
    SCOPED_TRACE(round);
    std::optional<std::string> cache_home;
    const auto app = start(cache_home);
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(cache_home, std::optional(own.string()));
    struct stat st{};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(theirs));
  }

  fs::remove_all(own);
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + own.string() + "'"), 0);
  std::optional<std::string> cache_home;
  const auto refused = start(cache_home);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cache folder " + own.string() + ": " + own.string() +
                                 " belongs to user 4242, not to user root, who runs the program; start the program "
                                 "as user 4242");
  EXPECT_EQ(cache_home, std::optional(shared.string())) << "pointed at another user's folder";
}

// A data folder moved elsewhere and kept behind a link of the user's own is
// the data folder: the start goes on and the journal is written there.
TEST(StartupDataFolder, ADataFolderBehindALinkOfTheUsersOwnIsUsed) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "disk" / "zorv");
  std::filesystem::create_directories(dir / "share");
  std::filesystem::create_symlink(dir / "disk" / "zorv", dir / "share" / "com.zorv.assistant");
  const auto runtime = (dir / "runtime").string();  // the test's own single-instance folder
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  {
    const auto app = start_with({{"XDG_DATA_HOME", (dir / "share").string()}, {"XDG_RUNTIME_DIR", runtime}});
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "share" / "com.zorv.assistant"));
    EXPECT_NE(test::read_file(dir / "disk" / "zorv" / "diagnostics.jsonl").find("app_start"), std::string::npos);
  }  // its single-instance lock goes with it

  // So is XDG_DATA_HOME behind a link, as ~/.local/share kept by a dotfiles tool.
  std::filesystem::create_directories(dir / "disk" / "share");
  std::filesystem::create_symlink(dir / "disk" / "share", dir / "linked-share");
  const auto linked = start_with({{"XDG_DATA_HOME", (dir / "linked-share").string()}, {"XDG_RUNTIME_DIR", runtime}});
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_TRUE(std::filesystem::exists(dir / "disk" / "share" / "com.zorv.assistant" / "diagnostics.jsonl"));
}

}  // namespace
}  // namespace zorv
