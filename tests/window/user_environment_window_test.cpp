// The environment that the program's libraries and children read is the one
// that the start checked: a relative XDG folder is dropped before anyone reads
// it, and a cache folder shared by everyone gives way to a folder of the
// program's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/polling.hpp"
#include "support/processes.hpp"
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
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root to be made (setpriv)";
  struct Case {
    const char* name;
    std::string cache_home;  // XDG_CACHE_HOME
    fs::path cache;          // where the libraries' cache must be
  };
  RunDirs dirs;
  ::chmod(dirs.root.c_str(), 0711);  // user 4242 gets to the shared folder in it
  const auto home = dirs.root / "home";
  const auto shared = dirs.root / "shared";  // a cache folder as /tmp is
  fs::create_directories(home);
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  // Another user made the library's folder first, for anyone to write in.
  const auto theirs = shared / "mesa_shader_cache";
  ASSERT_EQ(test::run_as(4242, "mkdir -m 0777 '" + theirs.string() + "'"), 0);
  dirs.working_dir = dirs.root / "working";
  fs::create_directories(dirs.working_dir);
  const std::vector<Case> cases{
      {"a relative XDG_CACHE_HOME: ignored, so ~/.cache", "relcache", home / ".cache"},
      {"XDG_CACHE_HOME shared by everyone: the program's own folder in it", shared.string(),
       shared / "com.zorv.assistant.cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = Program::start(dirs, {}, {{"HOME", home.string()}, {"XDG_CACHE_HOME", c.cache_home}});
    ASSERT_TRUE(program) << program.error();
    const bool written = test::eventually([&] { return fs::exists(c.cache / "mesa_shader_cache"); }, 30s);
    ASSERT_EQ(::kill((*program)->pid(), SIGTERM), 0);
    EXPECT_EQ((*program)->wait(15s), std::optional<int>(0)) << (*program)->output();
    EXPECT_EQ(entries_of(dirs.working_dir), std::vector<fs::path>{}) << "written relative to the working folder";
    EXPECT_EQ(entries_of(theirs), std::vector<fs::path>{}) << "the other user's folder was used";
    EXPECT_TRUE(written) << "no shader cache in " << c.cache << ": " << (*program)->output();
    struct stat st{};
    EXPECT_EQ(::stat(c.cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u) << "others may look into the cache folder";
  }
}

}  // namespace
}  // namespace zorv::window_test
