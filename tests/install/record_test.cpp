// scripts/install and scripts/uninstall on fresh homes where a path of the
// install already holds the user's own things: the install refuses before it
// changes anything, and the uninstall removes only what its record names and
// is still as installed. Then the repairs: a re-install compares content, and
// an install stopped while it copies leaves the earlier program in place.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "installation.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::install_test {
namespace {

namespace fs = std::filesystem;

const char* const user_script = "#!/bin/sh\necho the user's own\n";

// The entries of a snapshot of `root` that are `path` or below it.
std::map<std::string, std::string> under(const std::map<std::string, std::string>& snapshot, const fs::path& root,
                                         const fs::path& path) {
  std::map<std::string, std::string> out;
  for (const auto& [name, what] : snapshot) {
    const fs::path full = root / name;
    if (full == path || full.string().starts_with(path.string() + "/")) out[name] = what;
  }
  return out;
}

void make_executable(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The installed files other than the program's folder, below the prefix.
const char* const entry_path = "share/applications/com.zorv.assistant.desktop";
const char* const metainfo_path = "share/metainfo/com.zorv.assistant.metainfo.xml";
const char* const icon_path = "share/icons/hicolor/128x128/apps/com.zorv.assistant.png";

TEST(InstallRecord, InstallRefusesAPathHoldingWhatItDidNotPutThere) {
  struct Case {
    const char* name;
    // Prepares the fresh home and returns the path the install must name.
    std::function<fs::path(const Installation&)> prepare;
  };
  const Case cases[] = {
      {"the user's own script in place of the link",
       [](const Installation& in) {
         test::write_file(in.link(), user_script);
         make_executable(in.link());
         return in.link();
       }},
      {"a link of the user's in place of the link",
       [](const Installation& in) {
         test::write_file(in.home / "tools" / "zorv", user_script);
         fs::create_directories(in.link().parent_path());
         fs::create_symlink(in.home / "tools" / "zorv", in.link());
         return in.link();
       }},
      {"a folder in place of the link",
       [](const Installation& in) {
         test::write_file(in.link() / "notes", "mine");
         return in.link();
       }},
      {"the program's folder a link to the user's folder",
       [](const Installation& in) {
         test::write_file(in.home / "sdk" / "platform-tools" / "adb", user_script);
         make_executable(in.home / "sdk" / "platform-tools" / "adb");
         fs::create_directories(in.program_dir().parent_path());
         fs::create_directory_symlink(in.home / "sdk", in.program_dir());
         return in.program_dir();
       }},
      {"the user's own file in place of the entry",
       [](const Installation& in) {
         test::write_file(in.prefix / entry_path, "[Desktop Entry]\nName=mine\n");
         return in.prefix / entry_path;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    const fs::path named = c.prepare(in);
    const auto before = snapshot(in.home);

    const auto installed = in.install();
    EXPECT_NE(installed.status, 0) << installed.output;
    EXPECT_NE(installed.output.find(named.string()), std::string::npos) << installed.output;
    EXPECT_EQ(snapshot(in.home), before);

    // With no record, the uninstall removes nothing either; a link in place
    // of the program's folder it names.
    const auto removed = in.uninstall();
    if (named == in.program_dir()) {
      EXPECT_EQ(removed.status, 1) << removed.output;
      EXPECT_NE(removed.output.find(named.string() + " is a link"), std::string::npos) << removed.output;
    } else {
      EXPECT_EQ(removed.status, 0) << removed.output;
      EXPECT_NE(removed.output.find("nothing installed"), std::string::npos) << removed.output;
    }
    EXPECT_EQ(snapshot(in.home), before);
  }
}

TEST(InstallRecord, UninstallRemovesOnlyWhatIsStillAsInstalled) {
  struct Case {
    const char* name;
    // Changes the install and returns the path the uninstall must name and leave.
    std::function<fs::path(const Installation&)> change;
    bool rest_removed = true;  // false: its record cannot be read without following a link
  };
  const Case cases[] = {
      {"the link replaced by a folder",
       [](const Installation& in) {
         fs::remove(in.link());
         test::write_file(in.link() / "notes", "mine");
         return in.link();
       }},
      {"the link replaced by the user's script",
       [](const Installation& in) {
         fs::remove(in.link());
         test::write_file(in.link(), user_script);
         return in.link();
       }},
      {"the entry edited by the user",
       [](const Installation& in) {
         test::write_file(in.prefix / entry_path, test::read_file(in.prefix / entry_path) + "X-Mine=true\n");
         return in.prefix / entry_path;
       }},
      {"the program's folder moved and linked to",
       [](const Installation& in) {
         fs::rename(in.program_dir(), in.home / "moved");
         fs::create_directory_symlink(in.home / "moved", in.program_dir());
         return in.program_dir();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    const auto installed = in.install();
    ASSERT_EQ(installed.status, 0) << installed.output;
    const fs::path named = c.change(in);
    const auto kept = snapshot(in.home);
    const auto named_before = under(kept, in.home, named);
    const auto moved_before = under(kept, in.home, in.home / "moved");

    const auto removed = in.uninstall();
    EXPECT_EQ(removed.status, 1) << removed.output;
    EXPECT_NE(removed.output.find(named.string() + " "), std::string::npos) << removed.output;
    const auto after = snapshot(in.home);
    EXPECT_EQ(under(after, in.home, named), named_before);
    EXPECT_EQ(under(after, in.home, in.home / "moved"), moved_before);

    // It went on past what it left: the rest of the install is gone.
    if (!c.rest_removed) continue;
    for (const fs::path& rel : {fs::path(entry_path), fs::path(metainfo_path), fs::path(icon_path),
                               fs::path("bin/zorv-assistant"), fs::path("lib/zorv-assistant/zorv-assistant")}) {
      const auto path = in.prefix / rel;
      if (path == named || path.parent_path() == named) continue;
      std::error_code ec;
      EXPECT_FALSE(fs::exists(fs::symlink_status(path, ec))) << path;
    }
  }
}

TEST(InstallRecord, UninstallKeepsTheFoldersTheUserMade) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // with <home> for the home
    std::vector<const char*> folders;  // below the home
  };
  const Case cases[] = {
      {"~/.local", {}, {".local/bin", ".local/lib", ".local/share/applications"}},
      {"--prefix $HOME", {"--prefix", "<home>"}, {"bin", ".local/share"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    for (const auto* folder : c.folders) fs::create_directories(in.home / folder);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "<home>" ? in.home.string() : a);
    const auto before = snapshot(in.home);

    const auto installed = in.install(args);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_NE(snapshot(in.home), before);
    const auto removed = in.uninstall(args);
    EXPECT_EQ(removed.status, 0) << removed.output;
    EXPECT_NE(removed.output.find("removed the program"), std::string::npos) << removed.output;
    EXPECT_EQ(snapshot(in.home), before);
  }
}

TEST(InstallRepair, ReinstallRepairsWhatDiffersFromTheBuildWhateverItsTime) {
  Installation in;
  ASSERT_EQ(in.install().status, 0);
  const auto build_program = test::read_file(window_test::program_path());
  const auto metainfo = in.prefix / metainfo_path;
  const auto metainfo_content = test::read_file(metainfo);
  // Truncated and edited with their time stamps kept, as a broken copy
  // within the same second leaves them.
  for (const auto& [file, content] : {std::pair{in.program(), std::string()}, std::pair{metainfo, std::string("<")}}) {
    const auto time = fs::last_write_time(file);
    test::write_file(file, content);
    fs::last_write_time(file, time);
  }

  const auto again = in.install();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(test::read_file(in.program()) == build_program);
  EXPECT_EQ(test::read_file(metainfo), metainfo_content);
  struct stat st{};
  ASSERT_EQ(::stat(in.program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(InstallRepair, InstallStoppedWhileCopyingTheProgramLeavesTheEarlierOne) {
  Installation in;
  ASSERT_EQ(in.install().status, 0);
  // The installed program differs from the build, as after an update.
  const auto earlier = test::read_file(in.program()) + "release";
  test::write_file(in.program(), earlier);
  const auto before = snapshot(in.home);

  // A cp that, copying the program, writes half of it and then kills the
  // install, as a Ctrl-C or a power cut would stop it.
  const fs::path stubs = in.dirs.root / "stubs";
  test::write_file(stubs / "cp",
                   "#!/bin/bash\n"
                   "src=${@: -2:1} dst=${@: -1}\n"
                   "if [[ $src == */lib/zorv-assistant/zorv-assistant ]]; then\n"
                   "  head -c 100000 -- \"$src\" >\"$dst\"\n"
                   "  kill -KILL $PPID\n"
                   "  exit 1\n"
                   "fi\n"
                   "exec /bin/cp \"$@\"\n");
  make_executable(stubs / "cp");
  const char* path = std::getenv("PATH");
  const auto stopped = in.install({}, {{"PATH", stubs.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  EXPECT_NE(stopped.status, 0) << stopped.output;
  const auto after = snapshot(in.home);
  for (const auto& [name, what] : before) {
    if (name.ends_with("/install-record")) continue;  // it names the new program too while that is copied
    EXPECT_EQ(after.contains(name) ? after.at(name) : "nothing", what) << name;
  }

  // The next install puts the build in place and leaves nothing beside it.
  const auto again = in.install();
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(test::read_file(in.program()) == test::read_file(window_test::program_path()));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(in.program_dir())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"install-record", "platform-tools", "zorv-assistant"}));
}

}  // namespace
}  // namespace zorv::install_test
