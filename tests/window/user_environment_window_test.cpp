// The environment that the program's libraries and children read is the one
// that the start checked: a relative XDG folder is dropped before anyone reads
// it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/polling.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under `folder`.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) out.push_back(e.path());
  return out;
}

// The page drawn makes the graphics library write its shader cache in the
// cache folder: each start waits for it where the checked cache folder is,
// and then nothing of it may be anywhere else.
TEST(UserEnvironment, TheGraphicsLibraryWritesItsCacheOnlyInTheCheckedCacheFolder) {
  struct Case {
    const char* name;
    std::string cache_home;  // XDG_CACHE_HOME
    fs::path cache;          // where the libraries' cache must be
  };
  RunDirs dirs;
  const auto home = dirs.root / "home";
  fs::create_directories(home);
  dirs.working_dir = dirs.root / "working";
  fs::create_directories(dirs.working_dir);
  const std::vector<Case> cases{
      {"a relative XDG_CACHE_HOME: ignored, so ~/.cache", "relcache", home / ".cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = Program::start(dirs, {}, {{"HOME", home.string()}, {"XDG_CACHE_HOME", c.cache_home}});
    ASSERT_TRUE(program) << program.error();
    const bool written = test::eventually([&] { return fs::exists(c.cache / "mesa_shader_cache"); }, 30s);
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait(15s), std::optional<int>(0)) << (*program)->output();
    EXPECT_EQ(entries_of(dirs.working_dir), std::vector<fs::path>{}) << "written relative to the working folder";
    EXPECT_TRUE(written) << "no shader cache in " << c.cache << ": " << (*program)->output();
    struct stat st{};
    EXPECT_EQ(::stat(c.cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u) << "others may look into the cache folder";
  }
}

}  // namespace
}  // namespace zorv::window_test
