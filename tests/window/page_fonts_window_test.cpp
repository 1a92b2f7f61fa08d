// What the window draws the page's text with, on this machine as it is set up
// (no font configuration of the tests' own): the same Chinese words and the
// same Latin words in the page's font at weights 400 and 700, side by side
// with Latin in the desktop's sans-serif font, each cut out of a screenshot
// of the window. The page never makes bold up (font-synthesis: none), so a
// Chinese font with no bold face draws both weights alike.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> grey;  // row by row, 0 black to 255 white
  long long ink() const {
    long long sum = 0;
    for (const unsigned char g : grey) sum += 255 - g;
    return sum;
  }
  friend bool operator==(const Image&, const Image&) = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The part `r` of a PNG screenshot, in grey.
Image crop(const std::filesystem::path& png, const Rect& r) {
  Image image;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (pixbuf == nullptr) throw std::runtime_error("no PNG: " + png.string());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.width = std::min(r.width, gdk_pixbuf_get_width(pixbuf) - r.x);
  image.height = std::min(r.height, gdk_pixbuf_get_height(pixbuf) - r.y);
  for (int y = r.y; y < r.y + image.height; ++y) {
    for (int x = r.x; x < r.x + image.width; ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      image.grey.push_back(static_cast<unsigned char>((p[0] + p[1] + p[2]) / 3));
    }
  }
  g_object_unref(pixbuf);
  return image;
}

// The checklist item heading's words, the brand left out.
constexpr const char* chinese = "关闭电池优化";
constexpr const char* latin = "ZORV Battery 2048";

// Lines of text in the page's own font (inherited from the page) unless a
// family is given, black on white, above everything else; gives each line's
// box in screen pixels.
constexpr const char* add_samples = R"(
  const box = document.createElement('div');
  box.style.cssText = 'position:fixed;left:0;top:0;z-index:100000;background:#fff;color:#000;padding:8px';
  const lines = [];
  for (const [id, text, weight, family] of arguments[0]) {
    const line = document.createElement('div');
    line.id = id;
    line.textContent = text;
    line.style.cssText = 'display:inline-block;font-size:32px;line-height:45px;padding:2px;font-weight:' + weight;
    if (family) line.style.fontFamily = family;
    box.appendChild(line);
    box.appendChild(document.createElement('br'));
    lines.push(line);
  }
  document.body.appendChild(box);
  const ratio = window.devicePixelRatio;
  const done = arguments[arguments.length - 1];
  // Once the fonts are in and two frames have been drawn with the lines.
  document.fonts.ready.then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(lines.map((line) => {
    const r = line.getBoundingClientRect();
    return [Math.floor(r.left * ratio), Math.floor(r.top * ratio), Math.ceil(r.width * ratio), Math.ceil(r.height * ratio)];
  })))));
)";

void check_fonts_in(const char* locale) {
  SCOPED_TRACE(locale);
  RunDirs dirs;
  const auto [name, inspector] = inspector_environment();
  auto program = Program::start(dirs, {"--automation"}, {{"ANALYTICS_OFF", ""}, {"LC_ALL", locale}, {name, inspector}});
  ASSERT_TRUE(program) << program.error();
  LaunchOptions options;
  options.attach_to = inspector;
  auto session = Session::launch(dirs, options);
  ASSERT_TRUE(session) << session.error();
  auto& s = **session;

  const json samples = json::array({
      {"zh-400", chinese, 400, nullptr},
      {"zh-700", chinese, 700, nullptr},
      {"latin-400", latin, 400, nullptr},
      {"latin-700", latin, 700, nullptr},
      {"sans-400", latin, 400, "sans-serif"},
      {"sans-700", latin, 700, "sans-serif"},
  });
  const json boxes = s.execute_async(add_samples, json::array({samples}));
  ASSERT_TRUE(boxes.is_array() && boxes.size() == samples.size()) << boxes.dump();
  const auto png = s.screenshot(std::string("page-fonts-") + locale);
  std::map<std::string, Image> shot;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto& b = boxes[i];
    shot[samples[i][0]] = crop(png, {b[0].get<int>(), b[1].get<int>(), b[2].get<int>(), b[3].get<int>()});
  }

  // A real bold face: its strokes are thicker, so much more ink.
  const long long regular = shot["zh-400"].ink(), bold = shot["zh-700"].ink();
  EXPECT_GT(bold * 100, regular * 125) << "Chinese at 700 is drawn with " << bold << " ink, at 400 with " << regular
                                       << ": not from a bold face";
  for (const char* weight : {"400", "700"}) {
    EXPECT_TRUE(shot[std::string("latin-") + weight] == shot[std::string("sans-") + weight])
        << "Latin at " << weight << " is not drawn in the desktop's sans-serif font";
  }

  s.close_window();
  const auto code = (*program)->wait(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << (*program)->output();
}

TEST(PageFonts, ChineseBoldFromABoldFaceAndLatinInTheDesktopFont) {
  check_fonts_in("C.UTF-8");
  if (has_locale("zh_CN.UTF-8")) {
    check_fonts_in("zh_CN.UTF-8");
  } else {
    std::printf("zh_CN.UTF-8 is not installed here: the Chinese locale is not tried\n");
  }
}

}  // namespace
}  // namespace zorv::window_test
