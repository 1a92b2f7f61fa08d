// The whole update road in the real window: a build of version 0.1.5 is
// signed and served on the test build's update endpoint; the page checks,
// downloads with progress, takes the update lock (a device action is then
// refused with `busy`), installs and restarts; the program, started from a
// copy in a temporary folder, comes back as 0.1.5.
#include <gtest/gtest.h>

#include <regex>

#include "build_settings.hpp"
#include "release_road.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::environment_value;

// The signed 0.1.5 release served on the build's update endpoint, and the
// program (0.1.4) ready to start from a copy in a temporary folder.
class UpdateRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& release = signed_release();
    if (!release.skip.empty()) GTEST_SKIP() << release.skip;
    ASSERT_TRUE(release.failure.empty()) << release.failure;
    release_ = release.bytes;
    server_ = std::make_unique<ReleaseServer>(release);
    ASSERT_TRUE(server_->listening()) << "port " << release.port << " is taken";
    fs::create_directories(work_ / "app" / "platform-tools");
    program_ = work_ / "app" / "zorv-assistant";
    fs::copy_file(program_path(), program_);
    dirs_.program = program_;
  }

  std::string release_;
  std::unique_ptr<ReleaseServer> server_;
  test::TempDir work_;
  RunDirs dirs_;
  fs::path program_;
};

TEST_F(UpdateRoad, CheckDownloadLockInstallRestartComesBackAsTheNewVersion) {
  auto launched = Session::launch(dirs_);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  auto& session = **launched;
  EXPECT_EQ(session.invoke("app:version").value, build::version);
  const pid_t pid = session.program_pid();
  ASSERT_GT(pid, 0);

  check_download_lock_install(session, *server_, release_, program_);
  if (HasFatalFailure()) return;

  // Restart: the same process starts again from the new file.
  const auto inspector = environment_value(pid, "WEBKIT_INSPECTOR_SERVER");
  request_restart(session);
  expect_back_as_new_version(dirs_, *server_, pid, program_, release_, inspector);
}

TEST_F(UpdateRoad, UpdateDialogFindsInstallsAndRestarts) {
  auto launched = Session::launch(dirs_);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  auto& session = **launched;
  const pid_t pid = session.program_pid();
  const auto inspector = environment_value(pid, "WEBKIT_INSPECTOR_SERVER");

  // The silent check at start finds the release and opens the dialog.
  ASSERT_TRUE(eventually(
      [&] {
        const auto title = session.execute(
            "const d = document.querySelector('[data-testid=update-dialog]');"
            "const b = document.querySelector('[data-testid=update-primary]');"
            "return d && d.open && b && !b.disabled ? document.getElementById('update-title').textContent : '';");
        return title.is_string() && title.get<std::string>().find(release_version) != std::string::npos;
      },
      30s))
      << "the update dialog did not offer 0.1.5";
  const auto checks = server_->requests_to(check_path(build::version));
  ASSERT_FALSE(checks.empty());
  const auto id = checks[0].header("X-Installation-ID").value_or("");
  EXPECT_TRUE(std::regex_match(id, std::regex("^\\w[\\w-]{7,99}$"))) << id;
  EXPECT_FALSE(checks[0].header("Accept-Language").value_or("").empty());

  // "Install and restart": re-check, download, lock, install, restart.
  session.execute("document.querySelector('[data-testid=update-primary]').click(); return null;");
  std::string shown;
  const bool restarted = eventually(
      [&] {
        if (journal_count(dirs_, "app_start") >= 2) return true;
        try {
          shown = session
                      .execute("const q = (id) => { const e = document.querySelector(`[data-testid=${id}]`);"
                               " return e ? e.textContent : ''; };"
                               "return q('update-status') + ' | ' + q('update-error');")
                      .dump();
        } catch (const std::exception&) {
          // The page is going away with the process.
        }
        return false;
      },
      60s);
  ASSERT_TRUE(restarted) << "the dialog shows: " << shown;
  expect_back_as_new_version(dirs_, *server_, pid, program_, release_, inspector);
  EXPECT_GE(server_->requests_to(check_path(build::version)).size(), 2u);
  const auto downloads = server_->requests_to(release_file_path);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("X-Installation-ID"), id);
}

}  // namespace
}  // namespace zorv::window_test
