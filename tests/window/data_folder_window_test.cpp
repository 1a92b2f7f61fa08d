// The data folder in a real run: an earlier release's folder, readable by
// others, is the user's own after the start, and so is everything the program
// and its web view write there during the run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/polling.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(DataFolder, AnEarlierReleasesFolderAndWhatTheWebViewWritesAreTheUsersOwn) {
  RunDirs dirs;
  const auto data = dirs.data_dir();
  for (const char* folder : {"", "backups", "backups/archive", "webview"}) {
    fs::create_directories(data / folder);
    ::chmod((data / folder).c_str(), 0755);
  }
  for (const char* file : {"backups/3132.json", "webview/earlier"}) {
    test::write_file(data / file, "x");
    ::chmod((data / file).c_str(), 0644);
  }

  const auto [name, inspector] = inspector_environment();
  auto program = Program::start(dirs, {"--automation"}, {{name, inspector}, {"ANALYTICS_OFF", ""}});
  ASSERT_TRUE(program) << program.error();
  LaunchOptions options;
  options.attach_to = inspector;
  auto session = Session::launch(dirs, options);
  ASSERT_TRUE(session) << session.error();
  // The page keeps its choices in the web view's local storage.
  (*session)->execute("window.localStorage.setItem('window-test', 'x'); return null;");
  const auto written_by_the_web_view = [&] {
    std::size_t files = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(data / "webview", ec)) {
      files += e.is_regular_file() && e.path().filename() != "earlier";
    }
    return files;
  };
  EXPECT_TRUE(test::eventually([&] { return written_by_the_web_view() > 0; }, 20s)) << "no local storage on disk";
  (*session)->close_window();
  const auto code = (*program)->wait(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << (*program)->output();

  std::vector<std::string> open;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data, ec); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st{};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    const unsigned mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode) ? mode != 0700 : (mode & 077) != 0) {
      open.push_back(fs::relative(it->path(), data).string() + " " + std::to_string(mode));
    }
  }
  EXPECT_TRUE(open.empty()) << ::testing::PrintToString(open);
  EXPECT_GT(written_by_the_web_view(), 0u);
  const auto journal = dirs.journal();
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.back().value("operation", ""), "app_exit");
}

}  // namespace
}  // namespace zorv::window_test
