// The update road against the installed layout: the program, started through
// the link on PATH, finds its adb beside the installed file, takes the signed
// 0.1.5 release from the test build's update endpoint, renames it over the
// installed program and restarts as 0.1.5; the link and the desktop entry
// then start the new program.
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "desktop.hpp"
#include "installation.hpp"
#include "release_road.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using window_test::LaunchOptions;
using window_test::Program;
using window_test::Session;

TEST(InstalledUpdate, ReleaseLandsOnTheInstalledProgramAndTheEntryStartsIt) {
  const auto& release = window_test::signed_release();
  if (!release.skip.empty()) GTEST_SKIP() << release.skip;
  ASSERT_TRUE(release.failure.empty()) << release.failure;
  window_test::ReleaseServer server(release);
  ASSERT_TRUE(server.listening()) << "port " << release.port << " is taken";

  Installation in;
  const auto installed = in.install();
  ASSERT_EQ(installed.status, 0) << installed.output;
  const auto entry_before = test::read_file(in.entry());

  // Started by name through the link, as from a terminal.
  in.dirs.program = in.link();
  auto env = in.session_env();
  env.erase("XDG_DATA_HOME");  // the harness names the home's default data folder
  env.erase("ANALYTICS_OFF");
  const auto inspector = window_test::inspector_environment();
  env[inspector.first] = inspector.second;
  auto program = Program::start(in.dirs, {"--automation"}, env);
  ASSERT_TRUE(program.has_value()) << program.error();
  const pid_t pid = (*program)->pid();
  LaunchOptions attach;
  attach.attach_to = inspector.second;
  auto launched = Session::launch(in.dirs, attach);
  ASSERT_TRUE(launched.has_value()) << launched.error() << "\n" << (*program)->output();
  auto& session = **launched;
  EXPECT_EQ(session.invoke("app:version").value, build::version);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), in.program());

  // Its adb is the one beside the installed program, not beside the link.
  const auto devices = session.invoke("device_action", {{"request", {{"action", "devices"}}}}, 60s);
  EXPECT_TRUE(devices.ok) << devices.value;

  window_test::check_download_lock_install(session, server, release.bytes, in.program());
  if (HasFatalFailure()) return;
  window_test::request_restart(session);
  std::unique_ptr<Session> restarted;
  window_test::expect_back_as_new_version(in.dirs, server, pid, in.program(), release.bytes, inspector.second,
                                          &restarted);
  if (HasFatalFailure()) return;
  restarted->close_window();
  EXPECT_EQ((*program)->wait(20s), 0) << (*program)->output();

  // The link and the entry are as installed and lead to the new program.
  EXPECT_EQ(fs::read_symlink(in.link()), fs::path("../lib/zorv-assistant/zorv-assistant"));
  EXPECT_TRUE(test::read_file(in.link()) == release.bytes);
  EXPECT_EQ(test::read_file(in.entry()), entry_before);
  for (const auto& name : fs::directory_iterator(in.program_dir())) {
    EXPECT_TRUE(name.path().filename() == "zorv-assistant" || name.path().filename() == "platform-tools" ||
                name.path().filename() == "install-record")
        << "left in the program's folder: " << name.path();
  }

  // Started from the entry, the new program maps its window and ends cleanly.
  const auto started = launch_installed(in);
  ASSERT_TRUE(started.has_value()) << "the updated program: " << started.error();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(started->pid) + "/exe", ec), in.program());
  EXPECT_EQ(started->window.window_class, "com.zorv.assistant");
  ASSERT_TRUE(request_close(window_test::display(), started->window.id));
  EXPECT_EQ(wait_for_child(started->pid, 15s), 0);
}

}  // namespace
}  // namespace zorv::install_test
