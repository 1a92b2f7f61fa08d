// One instance per identifier: the second hands over its arguments, working
// folder and startup notification; the folder must be private to the user.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {

void PrintTo(const Handover& h, std::ostream* os) {
  *os << "{args " << ::testing::PrintToString(h.args) << ", cwd " << ::testing::PrintToString(h.cwd)
      << ", startup id " << ::testing::PrintToString(h.startup_id) << ", activation token "
      << ::testing::PrintToString(h.activation_token) << "}";
}

namespace {

class SingleInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0700);
  }
  test::TempDir dir_;
};

TEST_F(SingleInstance, ALaterLaunchHandsOverArgumentsFolderAndStartupNotification) {
  auto first = InstanceLock::acquire("com.zorv.test", {{"prog"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*first));
  auto& lock = std::get<std::unique_ptr<InstanceLock>>(*first);

  // Without a startup notification the message is the one earlier programs send.
  const Handover cases[] = {
      {{"prog", "--x", "y z", ""}, "/some/where", "", ""},
      {{"prog"}, "/", "launcher-1-host-prog-0_TIME42", ""},
      {{"prog", "\x01" "DESKTOP_STARTUP_ID=not mine"}, "", "id", "token"},
  };
  for (const auto& sent : cases) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto second = InstanceLock::acquire("com.zorv.test", sent);
      ::_exit(second && std::holds_alternative<InstanceLock::HandedOver>(*second) ? 0 : 1);
    }
    std::optional<Handover> got;
    for (int i = 0; i < 200 && !got; ++i) {
      got = lock->accept_one();
      if (!got) ::usleep(20000);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, sent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const auto mode = std::filesystem::status(InstanceLock::folder("com.zorv.test")).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(SingleInstance, AReleasedOrDeadInstanceLeavesTheWayFree) {
  {
    auto first = InstanceLock::acquire("com.zorv.test", {{}, "/"});
    ASSERT_TRUE(first && std::holds_alternative<std::unique_ptr<InstanceLock>>(*first));
    std::get<std::unique_ptr<InstanceLock>>(*first)->release();
    auto again = InstanceLock::acquire("com.zorv.test", {{}, "/"});
    ASSERT_TRUE(again && std::holds_alternative<std::unique_ptr<InstanceLock>>(*again));
  }
  // A stale socket file from an instance that died.
  test::write_file(InstanceLock::folder("com.zorv.test") / "instance.sock", "");
  auto after = InstanceLock::acquire("com.zorv.test", {{}, "/"});
  ASSERT_TRUE(after) << after.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<InstanceLock>>(*after));
}

TEST_F(SingleInstance, RefusesAFolderOthersMayEnter) {
  const auto folder = InstanceLock::folder("com.zorv.open");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  auto r = InstanceLock::acquire("com.zorv.open", {{}, "/"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("private"), std::string::npos);
}

}  // namespace
}  // namespace zorv::platform
