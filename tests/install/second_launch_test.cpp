// A second launch of the installed program as a menu makes it, with the
// launcher's startup id (the entry says StartupNotify=true): the running
// program takes the id for its window and completes the launcher's startup
// notification, as the X11 root window's startup messages show.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

#include "desktop.hpp"
#include "installation.hpp"
#include "window/harness.hpp"

namespace zorv::install_test {
namespace {

using namespace std::chrono_literals;

TEST(InstalledSecondLaunch, RunningProgramCompletesTheLaunchersStartupNotification) {
  Installation in;
  const auto installed = in.install();
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_EQ(entry_value(in.entry(), "StartupNotify"), std::optional<std::string>("true"));

  const auto launched = launch_installed(in);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const pid_t pid = launched->pid;
  const auto& window = launched->window;

  // The launcher's id, with the time of the click that made the launch.
  const std::string id = "zorv-test-launcher-" + std::to_string(::getpid()) + "-0_TIME4242";
  StartupMessages messages(window_test::display());
  auto env = in.session_env();
  env["DESKTOP_STARTUP_ID"] = id;
  const auto second = run_command({in.program().string()}, env);
  EXPECT_EQ(second.status, 0) << second.output;

  const auto seen = messages.wait_for("remove:", 15s);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "remove: ID=\"" + id + "\""), seen.end())
      << "startup messages: " << testing::PrintToString(seen);
  EXPECT_EQ(window_text_property(window_test::display(), window.id, "_NET_STARTUP_ID"), id);

  ASSERT_TRUE(request_close(window_test::display(), window.id));
  EXPECT_EQ(wait_for_child(pid, 15s), 0);
}

}  // namespace
}  // namespace zorv::install_test
