// The data folder read through once at start: a folder already private is
// left exactly as it is, one thing not yet private anywhere the walk sees is
// made so, and an entry of another user's anywhere the walk sees is named
// with nothing changed. The walk sees 32 levels down. Another user's entries
// are made with lchown, so these cases need root.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "platform/linux/user_folders_entries.hpp"
#include "platform/user_folders.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

constexpr uid_t other = 4242;

// Owner, mode and change time of the data folder and of every entry in it,
// links not followed: a mode set again to what it was still moves the time.
using Snapshot = std::map<fs::path, std::tuple<uid_t, unsigned, long long>>;
Snapshot snapshot(const fs::path& data) {
  Snapshot out;
  const auto add = [&](const fs::path& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    out[path] = {st.st_uid, st.st_mode & 07777, st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
  };
  add(data);
  for (const auto& e : fs::recursive_directory_iterator(data)) add(e.path());
  return out;
}

// A data folder as the program leaves it, with a branch as deep as the walk
// goes: folders 0700, files 0600, a link out of it. Below the deepest folder
// the walk enters lie a folder it sees but does not enter and a file it never
// sees, neither of them private.
struct PrivateTree {
  PrivateTree() {
    fs::create_directories(data / "backups" / "archive");
    fs::create_directories(data / "webview" / "localstorage");
    for (const char* file : {"analytics-id", "backups/3132.json", "backups/archive/3132.json.1",
                             "webview/localstorage/zorv_localhost_0.localstorage"}) {
      write_file(data / file, "x");
    }
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", data / "webview" / "shared");
    fs::path at = data;
    for (int depth = 1; depth < 32; ++depth) at /= "d";  // the 31st level: the deepest entered
    deepest = at;
    fs::create_directories(deepest / "unentered");
    write_file(deepest / "seen", "x");
    write_file(deepest / "unentered" / "unseen", "x");
    for (const auto& e : fs::recursive_directory_iterator(data)) {
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
    }
    ::chmod(data.c_str(), 0700);
    ::chmod((deepest / "unentered").c_str(), 0755);
    ::chmod((deepest / "unentered" / "unseen").c_str(), 0644);
  }
  test::TempDir dir;
  fs::path data = dir / "com.zorv.assistant";
  fs::path deepest;
};

TEST(DataFolderWalk, APrivateFolderIsLeftAsItIsAndWhatTheWalkSeesIsJudgedAtAnyDepth) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's entry needs root to be made";
  struct Case {
    const char* name;
    std::function<fs::path(const PrivateTree& tree)> plant;  // what it changes, or another user's entry
    std::optional<unsigned> made;  // the mode that entry ends with; nullopt: it is named and nothing changes
  };
  const auto chmod_to = [](unsigned mode, std::function<fs::path(const PrivateTree&)> which) {
    return [=](const PrivateTree& tree) {
      const auto path = which(tree);
      ::chmod(path.c_str(), mode);
      return path;
    };
  };
  const auto theirs = [](std::function<fs::path(const PrivateTree&)> which) {
    return [=](const PrivateTree& tree) {
      const auto path = which(tree);
      EXPECT_EQ(::lchown(path.c_str(), other, other), 0) << path;
      return path;
    };
  };
  const auto not_yet_private = [](std::function<fs::path(const PrivateTree&)> plant) {
    return [=](const PrivateTree& tree) {
      ::chmod((tree.data / "backups").c_str(), 0755);  // would be made private but for what is planted
      return plant(tree);
    };
  };
  const auto data = [](const PrivateTree& t) { return t.data; };
  const auto deepest = [](const PrivateTree& t) { return t.deepest; };
  const auto seen = [](const PrivateTree& t) { return t.deepest / "seen"; };
  const auto unseen = [](const PrivateTree& t) { return t.deepest / "unentered" / "unseen"; };
  const std::vector<Case> cases{
      {"nothing", [](const PrivateTree& t) { return t.data / "analytics-id"; }, 0600},
      {"the folder itself, 0755", chmod_to(0755, data), 0700},
      {"the deepest folder entered, 0750", chmod_to(0750, deepest), 0700},
      {"a file as deep as the walk sees, 0640", chmod_to(0640, seen), 0600},
      {"a file others may only read, 0604",
       chmod_to(0604, [](const PrivateTree& t) { return t.data / "backups" / "3132.json"; }), 0600},
      {"another user's file as deep as the walk sees", not_yet_private(theirs(seen)), std::nullopt},
      {"another user's folder", not_yet_private(theirs([](const PrivateTree& t) { return t.data / "webview"; })),
       std::nullopt},
      {"another user's file deeper than the walk sees", theirs(unseen), 0644},
  };
  const std::vector<std::pair<const char*, std::function<std::expected<void, std::string>(const fs::path&)>>> ways{
      {"make_folder_private", [](const fs::path& d) { return make_folder_private(d); }},
      {"claim_user_folders", [](const fs::path& d) { return claim_user_folders(d, {}); }},
  };
  // Every tree is made first, and the clock moves on once, so that a mode set
  // again to what it was shows in the change time.
  struct Run {
    const Case* c;
    const char* way;
    std::function<std::expected<void, std::string>(const fs::path&)> claim;
    std::unique_ptr<PrivateTree> tree = std::make_unique<PrivateTree>();
    fs::path planted{};
    Snapshot before{};
  };
  std::vector<Run> runs;
  for (const auto& c : cases) {
    for (const auto& [way, claim] : ways) {
      auto& run = runs.emplace_back(Run{&c, way, claim});
      run.planted = c.plant(*run.tree);
      run.before = snapshot(run.tree->data);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto& run : runs) {
    SCOPED_TRACE(std::string(run.c->name) + ", " + run.way);
    const auto claimed = run.claim(run.tree->data);
    auto after = snapshot(run.tree->data);
    if (!run.c->made) {
      ASSERT_FALSE(claimed.has_value());
      EXPECT_NE(claimed.error().find(run.planted.string() + " belongs to user 4242"), std::string::npos)
          << claimed.error();
      EXPECT_EQ(claimed.error().find("more entries"), std::string::npos) << claimed.error();
      EXPECT_EQ(after, run.before);
      continue;
    }
    ASSERT_TRUE(claimed.has_value()) << claimed.error();
    // The entry planted is the only one changed.
    EXPECT_EQ(std::get<1>(after[run.planted]), *run.c->made);
    if (std::get<1>(run.before[run.planted]) != *run.c->made) after[run.planted] = run.before[run.planted];
    EXPECT_EQ(after, run.before);
  }
}

// Each entry of another user's found says whether it, or anything under it
// that the walk sees, lies on another file system than the data folder: file
// systems mounted in a mount namespace of a child's own, which reads the
// folder through and says what it found.
TEST(DataFolderWalk, EachEntryOfAnotherUsersSaysWhetherItReachesAnotherFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts and another user's entries need root";
  test::TempDir dir;
  const auto data = dir / "data";
  const auto theirs = [](const fs::path& path) { return ::lchown(path.c_str(), other, other) == 0; };
  fs::create_directories(data / "theirs" / "sub");
  write_file(data / "theirs" / "sub" / "file", "x");
  for (const char* folder : {"theirs-holding-a-mount/sub/mount", "theirs-mounted", "mine-mounted"}) {
    fs::create_directories(data / folder);
  }
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  for (const char* name : {"theirs", "theirs/sub", "theirs/sub/file", "theirs-holding-a-mount", "pipe"}) {
    ASSERT_TRUE(theirs(data / name)) << name;
  }
  const auto child_said = test::said_in_child([&] {
    std::string said;
    const auto mount_at = [](const fs::path& at) { return ::mount("tmpfs", at.c_str(), "tmpfs", 0, "mode=0755") == 0; };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      said = "skip: no mount namespace";
    } else if (!mount_at(data / "theirs-holding-a-mount" / "sub" / "mount") || !mount_at(data / "theirs-mounted") ||
               !mount_at(data / "mine-mounted") || !theirs(data / "theirs-mounted")) {
      said = "no tmpfs";
    } else {
      write_file(data / "theirs-holding-a-mount" / "sub" / "mount" / "file", "x");
      write_file(data / "mine-mounted" / "file", "x");
      const bool planted = theirs(data / "mine-mounted" / "file") &&
                           ::mkfifo((data / "mine-mounted" / "pipe").c_str(), 0600) == 0 &&
                           theirs(data / "mine-mounted" / "pipe");
      folders::Fd found(::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      const auto surveyed = folders::survey_data_folder(found, data);
      if (!planted || !surveyed) {
        said = "not surveyed";
      } else {
        for (const auto& [kind, entries] : {std::pair{"taken", &surveyed->foreign.taken},
                                            std::pair{"odd", &surveyed->foreign.odd}}) {
          for (const auto& e : *entries) {
            said += std::string(kind) + " " + e.path.lexically_relative(data).string() + " " +
                    (e.other_device ? "elsewhere" : "here") + "\n";
          }
        }
      }
    }
    return said;
  });
  ASSERT_TRUE(child_said.has_value()) << child_said.error();
  const std::string& said = *child_said;
  if (said.starts_with("skip")) GTEST_SKIP() << said;
  EXPECT_EQ(said,
            "taken mine-mounted/file elsewhere\n"
            "taken theirs here\n"
            "taken theirs-holding-a-mount elsewhere\n"
            "taken theirs-mounted elsewhere\n"
            "odd mine-mounted/pipe elsewhere\n"
            "odd pipe here\n");
}

}  // namespace
}  // namespace zorv::platform
