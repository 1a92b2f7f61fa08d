// The fonts the window tests draw with (fonts.conf beside this file), asked of
// fontconfig the way WebKit asks for Chinese characters that the page's fonts
// lack: by characters and weight, with no family and no language.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/shell.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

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

std::string with_config(const std::string& config) {
  return "env FONTCONFIG_FILE=" + test::shell_quote(config) + " ";
}

struct Face {
  std::string family;
  std::string file;
  std::string index;
  int weight = -1;  // the face's own weight (fontconfig's scale), not the one asked for
};

// The face fontconfig gives for `pattern`. The weight comes from the face
// itself: the match result reports the weight asked for when fontconfig
// offers to embolden a regular face, which the page never lets happen.
Face face_for(const std::string& config, const std::string& pattern) {
  Face face;
  const Output match = run(with_config(config) + "fc-match --format='%{family[0]}\\n%{file}\\n%{index}' " +
                           test::shell_quote(pattern));
  EXPECT_EQ(match.status, 0) << "fc-match " << pattern;
  const auto first = match.text.find('\n');
  const auto second = match.text.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    ADD_FAILURE() << "fc-match " << pattern << " printed: " << match.text;
    return face;
  }
  face.family = match.text.substr(0, first);
  face.file = match.text.substr(first + 1, second - first - 1);
  face.index = match.text.substr(second + 1);
  const Output query = run(with_config(config) + "fc-query --index=" + test::shell_quote(face.index) +
                           " --format='%{weight}' " + test::shell_quote(face.file));
  EXPECT_EQ(query.status, 0) << "fc-query " << face.file;
  try {
    face.weight = std::stoi(query.text);
  } catch (const std::exception&) {
    ADD_FAILURE() << "fc-query " << face.file << " printed: " << query.text;
  }
  return face;
}

// 关闭电池优化, the Chinese of the checklist item heading 「关闭 ZORV+ 电池优化」.
constexpr const char* chinese = ":charset=5173 95ed 7535 6c60 4f18 5316";
constexpr int fc_weight_semibold = 180;  // CSS 600
constexpr int fc_weight_bold = 200;      // CSS 700

TEST(WindowFonts, ChineseBoldComesFromAFaceWithARealBold) {
  const struct {
    int asked;
    bool bold;
  } cases[] = {{80, false}, {fc_weight_semibold, true}, {fc_weight_bold, true}};
  for (const auto& c : cases) {
    const Face face = face_for(fonts_config().string(), std::string(chinese) + ":weight=" + std::to_string(c.asked));
    if (c.bold) {
      EXPECT_GE(face.weight, fc_weight_semibold)
          << "weight " << c.asked << ": " << face.family << " (" << face.file
          << ") has no bold; install fonts-noto-cjk (scripts/setup)";
    } else {
      EXPECT_LT(face.weight, fc_weight_semibold) << "weight " << c.asked << ": " << face.family;
    }
  }
}

TEST(WindowFonts, LatinKeepsTheDesktopSansSerifFont) {
  for (const char* pattern : {"sans-serif", "sans-serif:weight=200"}) {
    const Face tests = face_for(fonts_config().string(), pattern);
    const Face system = face_for("/etc/fonts/fonts.conf", pattern);
    EXPECT_EQ(tests.file, system.file) << pattern;
    EXPECT_EQ(tests.index, system.index) << pattern;
  }
}

}  // namespace
}  // namespace zorv::window_test
