// The per-user install as a desktop sees it: `cmake --install` of the test
// build into a temporary home's ~/.local, the desktop entry and metainfo
// checked by Debian's validators, the icons at their sizes, the program
// started from the entry's Exec with its window named as the entry says, and
// the uninstall that leaves the data folder alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "desktop.hpp"
#include "installation.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::install_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* app_id = "com.zorv.assistant";

bool executable(const fs::path& file) {
  struct stat st{};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(Install, PutsTheProgramItsLinkTheEntryAndTheIconsInPlace) {
  Installation in;
  const auto installed = in.install();
  ASSERT_EQ(installed.status, 0) << installed.output;

  // The program and its adb in a folder of their own, as built.
  ASSERT_TRUE(executable(in.program())) << in.program();
  EXPECT_TRUE(test::read_file(in.program()) == test::read_file(window_test::program_path()));
  const auto adb = in.program_dir() / "platform-tools" / "adb";
  ASSERT_TRUE(executable(adb)) << adb;
  EXPECT_TRUE(test::read_file(adb) == test::read_file(window_test::build_dir() / "platform-tools" / "adb"));

  // A relative link on PATH: the prefix can move with it.
  ASSERT_TRUE(fs::is_symlink(in.link()));
  EXPECT_EQ(fs::read_symlink(in.link()), fs::path("../lib/zorv-assistant/zorv-assistant"));
  EXPECT_EQ(fs::canonical(in.link()), fs::canonical(in.program()));

  // The entry passes the validator and says what the desktop needs.
  const auto validated = run_command({"/usr/bin/desktop-file-validate", in.entry().string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  EXPECT_EQ(validated.output, "");
  const struct {
    const char* key;
    const char* locale;
    const char* value;
  } expected[] = {
      {"Type", "", "Application"},
      {"Name", "", "ZORV助手"},
      {"Name", "en", "ZORV Assistant"},
      {"Comment", "", "ZORV Assistant - Android device activation and diagnostics"},
      {"Icon", "", app_id},
      {"StartupWMClass", "", app_id},
      {"Terminal", "", "false"},
      {"Categories", "", "Utility;"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(entry_value(in.entry(), e.key, e.locale), std::optional<std::string>(e.value))
        << e.key << "[" << e.locale << "]";
  }
  // Exec names the installed program, quoted as the path with its space needs.
  const auto command = entry_command(in.entry());
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(*command, (std::vector<std::string>{in.program().string()}));

  // The icons under the entry's icon name, each at the size of its folder.
  for (const int size : {32, 128, 256}) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    const auto icon = in.prefix / "share/icons/hicolor" / folder / "apps" / (std::string(app_id) + ".png");
    EXPECT_EQ(png_size(icon), (std::pair{size, size})) << icon;
  }

  // The metainfo validates offline and describes the package.
  const auto metainfo = in.prefix / "share/metainfo/com.zorv.assistant.metainfo.xml";
  const auto checked = run_command({"/usr/bin/appstreamcli", "validate", "--no-net", metainfo.string()});
  EXPECT_EQ(checked.status, 0) << checked.output;
  const auto text = test::read_file(metainfo);
  EXPECT_NE(text.find("<launchable type=\"desktop-id\">com.zorv.assistant.desktop</launchable>"), std::string::npos);
  EXPECT_NE(text.find("ZORV Assistant - Android device activation and diagnostics"), std::string::npos);
}

TEST(Install, DestdirStagesTheFilesForTheirFinalPrefix) {
  Installation in;
  const fs::path stage = in.dirs.root / "stage";
  // A prefix with characters that the Exec line must quote or escape (CMake
  // itself takes no backslash in a path).
  const fs::path base = "/opt/zorv-install-test-" + std::to_string(::getpid());
  const fs::path prefix = base / "it's \"quoted\" $HOME `x` 100%";
  const auto installed = in.cmake_install(prefix, stage);
  ASSERT_EQ(installed.status, 0) << installed.output;
  EXPECT_FALSE(fs::exists(base));

  const fs::path staged = stage / prefix.relative_path();
  EXPECT_TRUE(executable(staged / "lib/zorv-assistant/zorv-assistant"));
  EXPECT_TRUE(executable(staged / "lib/zorv-assistant/platform-tools/adb"));
  EXPECT_EQ(fs::read_symlink(staged / "bin/zorv-assistant"), fs::path("../lib/zorv-assistant/zorv-assistant"));
  // The entry names where the program will be, not where it was staged.
  const auto entry = staged / "share/applications/com.zorv.assistant.desktop";
  const auto validated = run_command({"/usr/bin/desktop-file-validate", entry.string()});
  EXPECT_EQ(validated.status, 0) << validated.output;
  const auto command = entry_command(entry);
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(*command, (std::vector<std::string>{(prefix / "lib/zorv-assistant/zorv-assistant").string()}));
}

TEST(Install, EntryStartsTheProgramAsItsWindowClassAndUninstallKeepsTheDataFolder) {
  Installation in;
  const auto installed = in.install();
  ASSERT_EQ(installed.status, 0) << installed.output;
  const auto before = tree(in.prefix);

  // Started the way a menu starts it, the program names its window as the
  // entry's StartupWMClass says, runs from the installed file and keeps its
  // data in the home's default data folder.
  const auto launched = launch_installed(in);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  const pid_t pid = launched->pid;
  const auto& window = launched->window;
  const auto wm_class = entry_value(in.entry(), "StartupWMClass");
  EXPECT_EQ(window.window_class, wm_class);
  EXPECT_EQ(window.instance, wm_class);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), in.program());
  EXPECT_TRUE(journal_has(in, "app_start", 10s)) << "no journal in " << in.data_dir();

  // Closed as a user closes it: exit code 0.
  ASSERT_TRUE(request_close(window_test::display(), window.id));
  EXPECT_EQ(wait_for_child(pid, 15s), 0);

  // The user's records, and files of other programs beside the install's.
  test::write_file(in.data_dir() / "backups" / "phone-1.json", "{\"original\":\"value\"}");
  test::write_file(in.data_dir() / "backups" / "archive" / "phone-0.json", "{}");
  test::write_file(in.data_dir() / "analytics-id", "00000000-0000-4000-8000-000000000000");
  test::write_file(in.prefix / "bin" / "other-tool", "#!/bin/sh\n");
  test::write_file(in.prefix / "share" / "applications" / "other.desktop", "[Desktop Entry]\n");
  std::map<std::string, std::string> kept;
  for (const auto& path : tree(in.data_dir())) {
    if (fs::is_regular_file(in.data_dir() / path)) kept[path] = test::read_file(in.data_dir() / path);
  }
  ASSERT_FALSE(kept.empty());

  const auto removed = in.uninstall();
  ASSERT_EQ(removed.status, 0) << removed.output;
  EXPECT_NE(removed.output.find("kept the data folder"), std::string::npos) << removed.output;

  // Left: the data folder as it was, and the other programs' files.
  std::set<std::string> left;
  for (const auto& path : tree(in.prefix)) {
    if (!path.starts_with("share/com.zorv.assistant")) left.insert(path);
  }
  EXPECT_EQ(left, (std::set<std::string>{"bin", "bin/other-tool", "share", "share/applications",
                                         "share/applications/other.desktop"}));
  for (const auto& [path, content] : kept) {
    EXPECT_TRUE(fs::exists(in.data_dir() / path) && test::read_file(in.data_dir() / path) == content) << path;
  }
  // Everything the install put in place is gone.
  for (const auto& path : before) {
    if (path == "bin" || path == "share" || path == "share/applications") continue;
    EXPECT_FALSE(fs::exists(in.prefix / path, ec) || fs::is_symlink(in.prefix / path, ec)) << path;
  }

  // A second uninstall finds nothing and still succeeds.
  const auto again = in.uninstall();
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_NE(again.output.find("nothing installed"), std::string::npos) << again.output;
}

TEST(Install, InstallScriptRefusesTheTestBuildsSwitches) {
  // Refused before anything is set up or built.
  const fs::path script = fs::path(ZORV_SOURCE_DIR) / "scripts" / "install";
  for (const std::string argument : {"-DZORV_AUTOMATION=ON", "-DZORV_AUTOMATION:BOOL=ON",
                                     "-DZORV_TLS_CA_BUNDLE=/tmp/ca.pem", "-DCMAKE_INSTALL_PREFIX=/tmp/x",
                                     "--no-such-switch"}) {
    test::TempDir home;
    const auto result = run_command({script.string(), argument}, {{"HOME", home.path().string()}});
    EXPECT_EQ(result.status, 2) << argument << ": " << result.output;
    EXPECT_NE(result.output.find("install: "), std::string::npos) << result.output;
    EXPECT_TRUE(tree(home.path()).empty()) << argument;
  }
}

}  // namespace
}  // namespace zorv::install_test
