// The page's font configuration (platform/page_fonts.hpp) on this machine's
// fonts: which families stand in for the page's Windows and macOS families,
// what fontconfig then gives for them, that the configuration the program
// was started with, a rule of the user's own included, stays underneath, and
// which of the user's rules for those families win over the stand-ins.
// fontconfig answers as a separate program (fc-match) reading the file
// written, the way a web process of the program reads it.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "platform/page_fonts.hpp"
#include "support/shell.hpp"
#include "support/temp_dir.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;
};

// Runs a shell command line; its standard output (standard error is dropped).
Output run(const std::string& line) {
  Output out;
  FILE* pipe = ::popen((line + " </dev/null 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.text.append(buffer, n);
  const int status = ::pclose(pipe);
  out.status = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

struct Face {
  std::string family;
  std::string file;
  int weight = -1;  // the face's own weight, not the one asked for
  friend bool operator==(const Face&, const Face&) = default;
  friend void PrintTo(const Face& f, std::ostream* out) { *out << f.family << " (" << f.file << ", " << f.weight << ")"; }
};

// The face that fc-match gives for `pattern` under the configuration `config`.
// The weight is read from the face itself: the match reports the weight asked
// for where fontconfig offers to embolden a regular face.
Face face_for(const fs::path& config, const std::string& pattern) {
  const std::string env = "env FONTCONFIG_FILE=" + test::shell_quote(config.string()) + " ";
  const Output match =
      run(env + "fc-match --format='%{family[0]}\\n%{file}\\n%{index}' " + test::shell_quote(pattern));
  const auto first = match.text.find('\n');
  const auto second = match.text.find('\n', first + 1);
  if (match.status != 0 || first == std::string::npos || second == std::string::npos) {
    ADD_FAILURE() << "fc-match " << pattern << " printed: " << match.text;
    return {};
  }
  Face face{match.text.substr(0, first), match.text.substr(first + 1, second - first - 1)};
  const Output query = run(env + "fc-query --index=" + test::shell_quote(match.text.substr(second + 1)) +
                           " --format='%{weight}' " + test::shell_quote(face.file));
  try {
    face.weight = std::stoi(query.text);
  } catch (const std::exception&) {
    ADD_FAILURE() << "fc-query " << face.file << " printed: " << query.text;
  }
  return face;
}

// The family that fc-match gives for `pattern` under the configuration `config`.
std::string family_for(const fs::path& config, const std::string& pattern) {
  const Output match = run("env FONTCONFIG_FILE=" + test::shell_quote(config.string()) +
                           " fc-match --format='%{family[0]}' " + test::shell_quote(pattern));
  EXPECT_EQ(match.status, 0) << "fc-match " << pattern;
  return match.text;
}

// Environment variables set for one test and put back after it.
class Variables {
 public:
  Variables() = default;
  Variables(const Variables&) = delete;
  Variables& operator=(const Variables&) = delete;
  ~Variables() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Makes `config` what fontconfig and the code under test read, as at the
// start of a program given FONTCONFIG_FILE (nullopt: unset, the system's).
void start_with(const std::optional<fs::path>& config) {
  if (config) {
    ::setenv("FONTCONFIG_FILE", config->c_str(), 1);
  } else {
    ::unsetenv("FONTCONFIG_FILE");
  }
  ASSERT_EQ(FcInitReinitialize(), FcTrue);
}

std::optional<std::string> variable_for_others(const std::string& name) {
  const auto environment = environment_of_other_programs();
  std::optional<std::string> found;
  for (const auto& entry : environment.entries) {
    if (entry.starts_with(name + "=")) {
      EXPECT_FALSE(found) << name << " twice";
      found = entry.substr(name.size() + 1);
    }
  }
  return found;
}

const fs::path system_config = "/etc/fonts/fonts.conf";

// A configuration file `name` in `dir`: the system's, then `rules`.
fs::path configuration_with(const test::TempDir& dir, const std::string& name, const std::string& rules) {
  const fs::path file = dir / name;
  test::write_file(file, "<?xml version=\"1.0\"?>\n<fontconfig>\n  <include>" + system_config.string() +
                             "</include>\n  " + rules + "\n</fontconfig>\n");
  return file;
}

// The program's single-instance folder.
fs::path instance_folder(const test::TempDir& dir) {
  const fs::path folder = dir / "instance";
  EXPECT_TRUE(create_private_folders(folder));
  return folder;
}
constexpr int fc_bold = 200;
// The Chinese words of the checklist item heading 「关闭 ZORV+ 电池优化」.
constexpr const char* chinese = ":charset=5173 95ed 7535 6c60 4f18 5316";

// fontconfig keeps its configuration through offsets that a leak checker
// cannot follow: each test gives it back.
class PageFonts : public ::testing::Test {
 protected:
  void TearDown() override { FcFini(); }
};

TEST_F(PageFonts, ChineseFamiliesDrawBoldFromABoldFaceAndSegoeUiTheDesktopFont) {
  test::TempDir dir;
  start_with(std::nullopt);
  const auto used = use_page_fonts(dir.path());
  ASSERT_TRUE(used) << used.error();
  ASSERT_FALSE(used->stand_ins.empty()) << "no Chinese font with a bold face: install fonts-noto-cjk (scripts/setup)";
  const fs::path mine = used->file;
  EXPECT_EQ(mine, dir.path() / "fonts.conf");
  EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), mine.string());
  EXPECT_EQ(variable_for_others("FONTCONFIG_FILE"), std::nullopt);

  for (const char* family : {"PingFang SC", "Microsoft YaHei"}) {
    const std::string asked = std::string(family) + chinese;
    const Face bold = face_for(mine, asked + ":weight=200");
    EXPECT_EQ(bold.family, "Noto Sans CJK SC") << family;
    EXPECT_GE(bold.weight, fc_bold) << family << ": " << bold.file;
    EXPECT_LT(face_for(mine, asked + ":weight=80").weight, fc_bold) << family;
  }
  for (const char* weight : {"80", "200"}) {
    EXPECT_EQ(face_for(mine, std::string("Segoe UI:weight=") + weight),
              face_for(system_config, std::string("sans-serif:weight=") + weight))
        << weight;
  }
  // What the desktop's configuration gives for everything else stays.
  for (const char* pattern : {"sans-serif", "serif:weight=200", "monospace", chinese}) {
    EXPECT_EQ(face_for(mine, pattern), face_for(system_config, pattern)) << pattern;
  }
}

TEST_F(PageFonts, TheConfigurationTheProgramWasGivenAndTheUsersRuleStayUnderneath) {
  test::TempDir dir;
  const fs::path users = configuration_with(dir, "users-fonts.conf",
                                            "<alias binding=\"strong\"><family>Microsoft YaHei</family>"
                                            "<prefer><family>DejaVu Serif</family></prefer></alias>");
  const fs::path folder = instance_folder(dir);
  start_with(users);
  const auto used = use_page_fonts(folder);
  ASSERT_TRUE(used) << used.error();
  ASSERT_FALSE(used->stand_ins.empty());
  // The user's rule wins for its family; the other stand-in holds.
  EXPECT_EQ(face_for(used->file, "Microsoft YaHei").family, "DejaVu Serif");
  EXPECT_EQ(face_for(used->file, std::string("PingFang SC") + chinese + ":weight=200").family, "Noto Sans CJK SC");
  // Other programs get the user's file again, and so does the program when
  // it restarts: a restart whose environment names the program's own file
  // reads no file that includes itself.
  EXPECT_EQ(variable_for_others("FONTCONFIG_FILE"), users.string());
  start_with(used->file);
  const auto again = use_page_fonts(folder);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(variable_for_others("FONTCONFIG_FILE"), std::nullopt);
  EXPECT_EQ(face_for(again->file, std::string("Microsoft YaHei") + chinese).family, "Noto Sans CJK SC");
}

// A rule of the user's own for a family that the page asks for; {asked}
// stands for that family, {own} for the user's family, {fonts} for a folder
// of the user's fonts that holds the user's family's regular face.
std::string binding_attribute(std::string_view binding) {
  return binding.empty() ? std::string() : " binding=\"" + std::string(binding) + "\"";
}
std::string alias(std::string_view binding, std::string_view element) {
  return "<alias" + binding_attribute(binding) + "><family>{asked}</family><" + std::string(element) +
         "><family>{own}</family></" + std::string(element) + "></alias>";
}
std::string edit(std::string_view mode, std::string_view binding) {
  return "<match target=\"pattern\"><test name=\"family\"><string>{asked}</string></test>"
         "<edit name=\"family\" mode=\"" +
         std::string(mode) + "\"" + binding_attribute(binding) + "><string>{own}</string></edit></match>";
}
// The user's family's face installed under the family the page asks for.
constexpr const char* installed_under_the_name =
    "<dir>{fonts}</dir><match target=\"scan\"><test name=\"file\" compare=\"contains\"><string>{fonts}/</string>"
    "</test><edit name=\"family\" mode=\"assign_replace\"><string>{asked}</string></edit></match>";

enum class Drawn {
  users,     // the user's family, as without the program
  taken,     // the user's family without the program, the stand-in with it
  stand_in,  // not the user's family even without the program; the stand-in with it
};

// A family that the page asks for, the user's own family for it, and what
// the page draws with it.
struct Family {
  const char* asked;
  const char* own;
  std::string pattern;
};
const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"Microsoft YaHei", "Noto Serif CJK SC", std::string("Microsoft YaHei") + chinese},
      {"Segoe UI", "DejaVu Serif", "Segoe UI"},
  };
  return all;
}

// The program started with `rule` of the user's for `family`, the one rule
// of the user's, in the file FONTCONFIG_FILE names or in the user's
// fonts.conf, in the language `language`: whether the user's family is drawn
// or the stand-in.
void expect_drawn(const std::string& rule, const Family& family, bool in_the_given_file, const char* language,
                  Drawn drawn) {
  test::TempDir dir;
  const fs::path fonts = dir / "fonts";
  fs::create_directories(fonts);
  const fs::path own_face = face_for(system_config, family.own).file;
  fs::create_symlink(own_face, fonts / own_face.filename());
  const std::string text =
      replaced(replaced(replaced(rule, "{asked}", family.asked), "{own}", family.own), "{fonts}", fonts.string());
  SCOPED_TRACE(family.pattern + ", in " + (in_the_given_file ? "FONTCONFIG_FILE" : "~/.config/fontconfig/fonts.conf") +
               ", language " + language + ": " + text);
  const std::string users_family = rule == installed_under_the_name ? family.asked : family.own;
  Variables variables;
  variables.set("HOME", dir.path().string());
  variables.set("XDG_CONFIG_HOME", (dir / "config").string());
  variables.set("FC_LANG", language);

  fs::path users = system_config;
  if (in_the_given_file) {
    users = configuration_with(dir, "users-fonts.conf", text);
    start_with(users);
  } else {
    test::write_file(dir / "config/fontconfig/fonts.conf",
                     "<?xml version=\"1.0\"?>\n<fontconfig>\n  " + text + "\n</fontconfig>\n");
    start_with(std::nullopt);
  }
  const auto used = use_page_fonts(instance_folder(dir));
  ASSERT_TRUE(used) << used.error();
  const auto stand_in = std::ranges::find(used->stand_ins, std::string(family.asked), &FontStandIn::asked);
  ASSERT_NE(stand_in, used->stand_ins.end());

  const std::string alone = family_for(users, family.pattern);
  if (drawn == Drawn::stand_in) {
    EXPECT_NE(alone, users_family);
  } else {
    EXPECT_EQ(alone, users_family);
  }
  EXPECT_EQ(family_for(used->file, family.pattern), drawn == Drawn::users ? users_family : stand_in->drawn);
}

TEST_F(PageFonts, AUsersRuleWinsUnlessItAddsAWeaklyBoundFamilyAfterTheName) {
  // The user's family comes first, or strongly bound: it wins. A weakly
  // bound one after the name: the stand-in, appended last but strongly
  // bound, ranks above it. In an English language: in others a weakly bound
  // family ranks below the fonts for the language, with or without the
  // program.
  const std::vector<std::pair<std::string, Drawn>> rules = {
      {alias("", "prefer"), Drawn::users},
      {alias("", "accept"), Drawn::taken},
      {alias("", "default"), Drawn::stand_in},
      {alias("strong", "prefer"), Drawn::users},
      {alias("strong", "accept"), Drawn::users},
      {alias("strong", "default"), Drawn::users},
      {alias("same", "prefer"), Drawn::users},
      {alias("same", "accept"), Drawn::users},
      {alias("same", "default"), Drawn::stand_in},
      {edit("assign", ""), Drawn::users},
      {edit("assign_replace", ""), Drawn::users},
      {edit("prepend", ""), Drawn::users},
      {edit("prepend_first", ""), Drawn::users},
      {edit("append", ""), Drawn::taken},
      {edit("append_last", ""), Drawn::stand_in},
      {edit("assign", "strong"), Drawn::users},
      {edit("assign_replace", "strong"), Drawn::users},
      {edit("prepend", "strong"), Drawn::users},
      {edit("prepend_first", "strong"), Drawn::users},
      {edit("append", "strong"), Drawn::users},
      {edit("append_last", "strong"), Drawn::users},
      {edit("assign", "same"), Drawn::users},
      {edit("assign_replace", "same"), Drawn::users},
      {edit("prepend", "same"), Drawn::users},
      {edit("prepend_first", "same"), Drawn::users},
      {edit("append", "same"), Drawn::users},
      {edit("append_last", "same"), Drawn::stand_in},
      {installed_under_the_name, Drawn::users},
  };
  for (const auto& family : families()) {
    ASSERT_EQ(family_for(system_config, family.own), family.own) << "scripts/setup installs it";
    for (const auto& [rule, drawn] : rules) {
      for (const bool in_the_given_file : {true, false}) expect_drawn(rule, family, in_the_given_file, "en", drawn);
    }
  }
}

TEST_F(PageFonts, AStronglyBoundPreferredFamilyOfTheUsersWinsInEveryLanguage) {
  for (const auto& family : families()) {
    for (const char* language : {"en", "ja", "zh-cn", "zh-tw"}) {
      expect_drawn(alias("strong", "prefer"), family, false, language, Drawn::users);
    }
  }
}

TEST_F(PageFonts, WithoutAChineseBoldFaceNothingChanges) {
  test::TempDir dir;
  // The machine's fonts without Noto's, where WenQuanYi Micro Hei (a regular
  // face only) is the one Chinese font left.
  const fs::path config = configuration_with(
      dir, "no-cjk-bold.conf",
      "<selectfont><rejectfont><glob>/usr/share/fonts/opentype/noto/*</glob></rejectfont></selectfont>");
  start_with(config);
  if (face_for(config, std::string(chinese)).family != "WenQuanYi Micro Hei") {
    GTEST_SKIP() << "WenQuanYi Micro Hei is not installed (scripts/setup installs it)";
  }
  const fs::path folder = instance_folder(dir);
  const auto used = use_page_fonts(folder);
  ASSERT_TRUE(used) << used.error();
  EXPECT_TRUE(used->stand_ins.empty());
  EXPECT_FALSE(fs::exists(folder / "fonts.conf"));
  EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), config.string());
}

TEST_F(PageFonts, TheFileIsNeverWrittenThroughALink) {
  test::TempDir dir;
  const fs::path target = dir.path() / "elsewhere";
  test::write_file(target, "kept");
  fs::create_symlink(target, dir.path() / "fonts.conf");
  start_with(std::nullopt);
  const auto used = use_page_fonts(dir.path());
  EXPECT_FALSE(used);
  EXPECT_EQ(read_whole_file(target).value_or(""), "kept");
  EXPECT_EQ(std::getenv("FONTCONFIG_FILE"), nullptr);
}

}  // namespace
}  // namespace zorv::platform
