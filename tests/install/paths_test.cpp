// What each path given to scripts/install and scripts/uninstall means: a
// relative prefix is the caller's, the entry goes where the user's desktop
// reads it, the PATH hint names the prefix's bin folder, and a prefix that
// CMake cannot take is refused before anything is copied. Then scripts/setup
// for a user without root.
#include <gtest/gtest.h>

#include "installation.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zorv::install_test {
namespace {

namespace fs = std::filesystem;

const char* const entry_name = "applications/com.zorv.assistant.desktop";

TEST(InstallPaths, RelativePrefixIsTheCallersFolderForBoth) {
  Installation in;
  const fs::path work = in.home / "work";
  fs::create_directories(work);
  const auto installed = in.install({"--prefix", "my inst"}, {}, work);
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_TRUE(fs::is_regular_file(work / "my inst/lib/zorv-assistant/zorv-assistant"));
  EXPECT_TRUE(fs::is_regular_file(work / "my inst/share" / entry_name));
  // Taking the relative prefix from the source folder instead of the caller's would leave the
  // install here.
  EXPECT_FALSE(fs::exists(fs::path(ZORV_SOURCE_DIR) / "my inst"));

  const auto removed = in.uninstall({"--prefix", "my inst"}, {}, work);
  EXPECT_EQ(removed.status, 0) << removed.output;
  EXPECT_NE(removed.output.find("removed the program"), std::string::npos) << removed.output;
  EXPECT_EQ(tree(work), std::vector<std::string>{});
}

TEST(InstallPaths, EntryGoesWhereTheDesktopReadsItOrTheInstallSaysItDoesNot) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // <home> stands for the home
    std::optional<std::string> data_home;  // XDG_DATA_HOME below the home
    const char* share;  // where the entry lands, below the home
    // Whether the desktop reads `share` under this row's environment, which settles what the
    // install must say about the menu.
    bool in_menu;
  };
  // Without a prefix, XDG_DATA_HOME moves the entry to data and it stays in the menu. With
  // ~/.local spelled out, the same variable does not move it: the entry lands in .local/share,
  // which the desktop no longer reads because the variable names data instead.
  const Case cases[] = {
      {"default", {}, std::nullopt, ".local/share", true},
      {"default with XDG_DATA_HOME", {}, "data", "data", true},
      {"explicit ~/.local", {"--prefix", "<home>/.local"}, std::nullopt, ".local/share", true},
      {"explicit ~/.local with XDG_DATA_HOME", {"--prefix", "<home>/.local"}, "data", ".local/share", false},
      {"explicit elsewhere", {"--prefix", "<home>/opt"}, std::nullopt, "opt/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a.starts_with("<home>") ? in.home.string() + a.substr(6) : a);
    // Both are fixed so that the tester's own session cannot change the outcome: no data folder
    // below the home is listed, and the prefix's bin folder is absent from PATH, which the hint
    // check below depends on.
    Environment env{{"XDG_DATA_DIRS", "/usr/local/share:/usr/share"}, {"PATH", "/usr/bin:/bin"}};
    if (c.data_home) env["XDG_DATA_HOME"] = (in.home / *c.data_home).string();
    const auto installed = in.install(args, env);
    ASSERT_EQ(installed.status, 0) << installed.output;
    EXPECT_TRUE(fs::is_regular_file(in.home / c.share / entry_name));
    EXPECT_TRUE(fs::is_regular_file(in.home / c.share / "metainfo/com.zorv.assistant.metainfo.xml"));
    EXPECT_TRUE(fs::is_regular_file(in.home / c.share / "icons/hicolor/32x32/apps/com.zorv.assistant.png"));
    for (const char* other : {".local/share", "data", "opt/share"}) {
      // The string_view makes this a comparison of characters; two const char pointers would
      // compare addresses.
      if (other != std::string_view(c.share)) {
        EXPECT_FALSE(fs::exists(in.home / other / entry_name)) << other;
      }
    }
    EXPECT_EQ(installed.output.find("start it from the application menu") != std::string::npos, c.in_menu)
        << installed.output;
    if (!c.in_menu) {
      EXPECT_NE(installed.output.find("the desktop reads no entries from " + (in.home / c.share).string()),
                std::string::npos)
          << installed.output;
    }
    // The PATH hint names the prefix's bin folder.
    const fs::path prefix = args.empty() ? in.home / ".local" : fs::path(args[1]);
    // With XDG_DATA_HOME and no prefix this is still .local/bin, since the variable moves the
    // share files and not the program.
    EXPECT_NE(installed.output.find("install: " + (prefix / "bin").string() + " is not on PATH"), std::string::npos)
        << installed.output;

    const auto removed = in.uninstall(args, env);
    EXPECT_EQ(removed.status, 0) << removed.output;
    // The install started from an empty home, so a leftover folder such as .local fails this too.
    EXPECT_EQ(tree(in.home), std::vector<std::string>{});
  }
}

TEST(InstallPaths, NoPathHintWhenTheBinFolderIsOnPath) {
  Installation in;
  // The trailing slash makes this differ from the bin folder's path as text, and the install must
  // still see the same folder.
  const auto installed = in.install({}, {{"PATH", (in.prefix / "bin").string() + "/:/usr/bin:/bin"}});
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_EQ(installed.output.find("is not on PATH"), std::string::npos) << installed.output;
}

TEST(InstallPaths, PrefixThatCannotBeNamedIsRefusedBeforeAnythingIsCopied) {
  for (const std::string name : {"new\nline", "back\\slash", "tab\there"}) {
    Installation in;
    const auto installed = in.install({"--prefix", (in.home / name).string()});
    EXPECT_EQ(installed.status, 2) << installed.output;
    EXPECT_NE(installed.output.find("cannot name"), std::string::npos) << installed.output;
    // Not even .local may have been made, which shows that the refusal came first.
    EXPECT_EQ(tree(in.home), std::vector<std::string>{}) << name;
  }
}

// scripts/setup, copied alone into a folder of its own (so it finds no page to
// set up), with the package tools answered by stubs: dpkg-query reports the
// packages of STUB_MISSING as absent and adb at STUB_ADB, apt-cache offers adb
// at STUB_CANDIDATE, id says a user, and sudo, where there is one, leaves a mark.
struct SetupRun {
  explicit SetupRun(bool with_sudo) {
    const fs::path bin = dir / "bin";
    for (const char* tool : {"bash", "dirname", "grep", "sed", "cat"}) {
      // command -v is built into the shell, so it needs sh. With no environment given it searches
      // the test's own PATH, and its answer ends in a newline that has to be cut off before it can
      // serve as a link target.
      const auto found = run_command({"/bin/sh", "-c", std::string("command -v ") + tool});
      std::string path = found.output.substr(0, found.output.find('\n'));
      fs::create_directories(bin);
      fs::create_symlink(path, bin / tool);
    }
    stub("id", "echo 1000\n");
    // The last argument is taken as the package and the second as the query's format. An empty
    // STUB_ADB makes the version query fail, as for a package that is not installed. The spaces
    // around list and name make whole words match, so a missing libgtest-dev does not hide
    // libgtest as well.
    stub("dpkg-query",
         "pkg=${!#}\n"
         "case $2 in\n"
         "  *Version*) [[ -n ${STUB_ADB:-} ]] || exit 1; printf %s \"$STUB_ADB\" ;;\n"
         "  *) [[ \" ${STUB_MISSING:-} \" == *\" $pkg \"* ]] && exit 1; printf 'install ok installed' ;;\n"
         "esac\n");
    // The closing exit 0 is needed because the test in front fails for every package but adb, and
    // its status would otherwise be the stub's.
    stub("apt-cache", "[[ ${2:-} == adb ]] && printf 'adb:\\n  Installed: (none)\\n  Candidate: %s\\n' \"$STUB_CANDIDATE\"\n"
                      "exit 0\n");
    // It leaves its mark and fails, so nothing is installed even when setup calls it.
    if (with_sudo) stub("sudo", "echo called >>" + test::shell_quote((dir / "sudo-called").string()) + "\nexit 1\n");
    fs::create_directories(dir / "scripts");
    fs::copy_file(fs::path(ZORV_SOURCE_DIR) / "scripts" / "setup", dir / "scripts" / "setup");
    fs::permissions(dir / "scripts" / "setup", fs::perms::owner_all);
  }
  void stub(const std::string& name, const std::string& body) {
    test::write_file(dir / "bin" / name, "#!/bin/bash\n" + body);
    fs::permissions(dir / "bin" / name, fs::perms::owner_all);
  }
  // PATH holds only the stub folder, so a real dpkg-query or sudo on the machine is not found
  // through it. run_command still works, as it names env by its full path.
  CommandResult run(const std::string& missing, const std::string& adb, const std::string& candidate) const {
    return run_command({(dir / "scripts" / "setup").string()}, {{"PATH", (dir / "bin").string()},
                                                                {"STUB_MISSING", missing},
                                                                {"STUB_ADB", adb},
                                                                {"STUB_CANDIDATE", candidate}});
  }
  test::TempDir dir;
};

TEST(InstallSetup, UserWithoutRootIsToldWhatToInstallAndSudoOnlyWhenSomethingIsMissing) {
  struct Case {
    const char* name;
    const char* missing;
    const char* adb;
    const char* candidate;
    int status;
    std::vector<std::string> said;
  };
  // The number after the epoch decides: 1:34.0.5 is new enough for 34, 1:29.0.6 is not. In the
  // third row the candidate is 29 as well, so the backports suite has to be asked for, and the
  // expected command stops at adb/ to leave the suite's name open. In the other failing rows the
  // closing newline pins the end of the package list.
  const Case cases[] = {
      {"nothing missing", "", "1:34.0.5-12~bpo12+1", "", 0, {}},
      {"one package missing",
       "libgtest-dev",
       "1:34.0.5-12~bpo12+1",
       "",
       1,
       {"missing packages: libgtest-dev", "  apt-get install --no-install-recommends libgtest-dev\n"}},
      {"adb too old, none newer in the sources",
       "",
       "1:29.0.6-28",
       "1:29.0.6-28",
       1,
       {"-backports suite (for adb 34 or later) is not among the package sources; add it first",
        "  apt-get install --no-install-recommends adb/"}},
      {"adb missing, a new one in the sources",
       "xvfb",
       "",
       "1:34.0.5-12",
       1,
       {"missing packages: adb xvfb", "  apt-get install --no-install-recommends adb xvfb\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun setup(false);
    const auto result = setup.run(c.missing, c.adb, c.candidate);
    EXPECT_EQ(result.status, c.status) << result.output;
    for (const auto& text : c.said) EXPECT_NE(result.output.find(text), std::string::npos) << result.output;
    // Bash prints this when setup calls a tool that is neither linked nor stubbed, so a tool newly
    // used by setup has to be added to SetupRun.
    EXPECT_EQ(result.output.find("command not found"), std::string::npos) << result.output;
  }
  // With sudo there, nothing missing asks for it.
  SetupRun setup(true);
  const auto result = setup.run("", "1:34.0.5-12~bpo12+1", "");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_FALSE(fs::exists(setup.dir / "sudo-called"));
}

}  // namespace
}  // namespace zorv::install_test
