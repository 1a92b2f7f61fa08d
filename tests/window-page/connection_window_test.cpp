// The connection and checklist screens in the real window against the
// simulated phone (tests/fakeadb): the program copy in build/sample-phone/
// runs the fake as its platform-tools/adb, which answers from a state file
// of this test's own.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <ostream>
#include <string>

#include "fakeadb/state_file.hpp"
#include "window/page.hpp"

namespace zorv::page_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace window_test;
namespace fs = std::filesystem;

constexpr const char* usb_serial = "R5CT10ABC";
constexpr const char* paired_serial = "adb-9A281FFBA005NE-Kx3vQp._adb-tls-connect._tcp";
constexpr auto poll_period = 5000ms;

// Changes the fake phone's state as the fake itself does.
void update_state(const fs::path& path, const std::function<void(json&)>& change) {
  const int fd = fake_state::lock(path.string());
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  json state = json::parse(fake_state::read(fd));
  change(state);
  const bool written = fake_state::replace(path.string(), state.dump(2) + "\n");
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path.string());
}

json read_json(const fs::path& path) {
  std::ifstream in(path);
  return json::parse(in);
}

// The page in one language: LANGUAGE for system_locale and the texts the
// test expects to read.
struct Language {
  const char* name;
  const char* language;
  const char* lang;
  const char* all_done;
  const char* applied;
  const char* restored;
  const char* opened;
  const char* lost_tag;
  const char* lost_counter;
  const char* read_ok;
};

const Language chinese{"zh",
                       "zh_CN",
                       "zh-CN",
                       "3 / 3 自动项已完成",
                       "可自动处理项已逐项回读。请继续完成第 4 项手机操作，再测试虚拟机。",
                       "该项已恢复到此电脑保存的原值，并已回读确认。",
                       "已在手机打开 ZORV+ 应用信息，请在手机上继续。",
                       "连接未确认 · 请重新检测",
                       "状态未确认",
                       "本次读取成功"};
const Language english{"en",
                       "en_US",
                       "en",
                       "3 / 3 automatic items done",
                       "Every automatic item was read back. Now complete item 4 on the phone, then test the virtual machine.",
                       "The item was restored to the original value saved on this computer and confirmed by readback.",
                       "ZORV+ App info is open on the phone. Continue on the phone.",
                       "Connection not confirmed · Check again",
                       "State not confirmed",
                       "Read successfully"};

void PrintTo(const Language* l, std::ostream* os) { *os << l->name; }

class PhoneWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path program = build_dir() / "sample-phone" / "zorv-assistant";
    ASSERT_TRUE(fs::exists(program)) << "the program beside the simulated phone is built with the tests: " << program;
    dirs_.program = program;
    fs::copy_file(fs::path(ZORV_SOURCE_DIR) / "tests/fakeadb/sample-phone.json", state_path());
  }

  fs::path state_path() const { return dirs_.root / "phone.json"; }
  json phone(size_t index) const { return read_json(state_path())["phones"][index]; }

  void start(const Language& language) {
    LaunchOptions options;
    options.env["ZORV_FAKE_ADB_STATE"] = state_path().string();
    options.env["ANALYTICS_OFF"] = "1";
    options.env["LANGUAGE"] = language.language;
    options.env["LANG"] = "C.UTF-8";
    options.env["LC_ALL"] = std::nullopt;
    options.env["LC_MESSAGES"] = std::nullopt;
    auto s = Session::launch(dirs_, options);
    if (!s) throw std::runtime_error(s.error());
    session_ = std::move(*s);
    page_ = std::make_unique<Page>(*session_);
    page_->wait_for(tid("stepper"));
    page_->wait_until("document.documentElement.lang === " + quote(language.lang), 10s, "the language");
  }

  // Saves screenshots of the window at its configured size and at its
  // smallest as build/screenshots/window-<name>-<width>x<height>.png.
  void screenshot(const std::string& name) {
    const fs::path dir = build_dir() / "screenshots";
    fs::create_directories(dir);
    for (const auto& [width, height] : {std::pair{1120, 800}, std::pair{800, 680}}) {
      auto resized = session_->webdriver("POST", "/window/rect", {{"width", width}, {"height", height}});
      ASSERT_TRUE(resized) << resized.error();
      page_->wait_until("window.outerWidth === " + std::to_string(width), 5s, "the window's width");
      const std::string file = "window-" + name + "-" + std::to_string(width) + "x" + std::to_string(height);
      const fs::path shot = session_->screenshot(file);
      fs::copy_file(shot, dir / shot.filename(), fs::copy_options::overwrite_existing);
    }
  }

  std::string row(const std::string& serial) const { return tid("device-row", "[data-serial=\"" + serial + "\"]"); }

  std::string status_class(const std::string& item) {
    return session_
        ->execute("const e = document.querySelector(arguments[0]); return e ? e.className : '';",
                  json::array({tid("setup-item-" + item, " " + tid("setup-status"))}))
        .get<std::string>();
  }

  RunDirs dirs_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Page> page_;
};

class PhoneRoad : public PhoneWindow, public ::testing::WithParamInterface<const Language*> {};

// Plug in, open, apply all, restore one, unplug: the whole road of a USB phone.
TEST_P(PhoneRoad, PlugOpenApplyRestoreUnplug) {
  const Language& l = *GetParam();
  update_state(state_path(), [](json& s) { s["phones"][0]["usb_serial"] = nullptr; });
  start(l);
  Page& page = *page_;
  page.wait_for(tid("device-list", " .empty"));
  EXPECT_EQ(page.count(tid("device-row")), 0);

  // The poll finds a phone that is plugged in, without a press on a button.
  update_state(state_path(), [](json& s) { s["phones"][0]["usb_serial"] = usb_serial; });
  page.wait_for(row(usb_serial), poll_period + 2500ms);
  EXPECT_EQ(page.count(tid("device-row")), 1);
  EXPECT_EQ(page.count(tid("usb-wifi-open", "[data-serial=\"" + std::string(usb_serial) + "\"]")), 1);
  if (std::string(l.name) == "en") {
    EXPECT_EQ(page.cjk_lines(), json::array());
  }
  screenshot("step1-usb-" + std::string(l.name));

  page.click(row(usb_serial));
  page.wait_for(tid("setup-panel"));
  // The pressed row has gone with step 1: the focus goes to the checklist.
  page.wait_focus("setup-panel");
  page.wait_text(tid("status-tag"), l.read_ok);
  EXPECT_EQ(page.text(tid("device-model")), "SM-A525F");
  EXPECT_EQ(page.count(tid("detail-method")), 1);
  EXPECT_EQ(page.count(tid("setup-apply-all")), 1);
  if (std::string(l.name) == "en") {
    EXPECT_EQ(page.cjk_lines(), json::array());
  }
  screenshot("step2-" + std::string(l.name));

  page.click(tid("setup-consent"));
  page.click(tid("setup-apply-all"));
  page.wait_text(tid("setup-message"), l.applied, 30s);
  // From here on the window has its smallest size (the screenshots' last).
  // The result comes into sight below the list, and takes the focus from
  // the apply button, which stays disabled.
  page.wait_in_view(tid("setup-message"));
  page.wait_focus("setup-message");
  EXPECT_EQ(page.text(tid("setup-counter")), l.all_done);
  for (const char* item : {"system", "battery", "background"}) {
    EXPECT_NE(status_class(item).find("done"), std::string::npos) << item << ": " << status_class(item);
  }
  const json applied = phone(0);
  EXPECT_EQ(applied["appops"]["com.zorv.plus"]["RUN_IN_BACKGROUND"], "allow") << applied.dump();
  if (std::string(l.name) == "en") {
    EXPECT_EQ(page.cjk_lines(), json::array());
  }
  screenshot("step2-applied-" + std::string(l.name));

  // Restoring the background item puts the phone's value back.
  page.click(tid("setup-item-background", " " + tid("setup-restore")));
  page.wait_text(tid("setup-message"), l.restored, 30s);
  page.wait_in_view(tid("setup-message"));
  page.wait_focus("setup-message");
  EXPECT_EQ(phone(0)["appops"]["com.zorv.plus"]["RUN_IN_BACKGROUND"], "ignore");
  EXPECT_EQ(phone(0)["deviceidle"], applied["deviceidle"]) << "the other items stay applied";
  EXPECT_EQ(status_class("background").find("done"), std::string::npos);

  // Opening the app's settings on the phone reports in the same line.
  page.click(tid("setup-app-settings"));
  page.wait_text(tid("setup-message"), l.opened, 30s);
  page.wait_in_view(tid("setup-message"));
  page.wait_focus("setup-message");

  // Unplugged on step 2: the next poll marks the connection lost.
  update_state(state_path(), [](json& s) { s["phones"][0]["usb_serial"] = nullptr; });
  page.wait_text(tid("status-tag"), l.lost_tag, poll_period + 2500ms);
  EXPECT_EQ(page.text(tid("setup-counter")), l.lost_counter);
  EXPECT_EQ(page.count(tid("setup-lost")), 1);
  EXPECT_EQ(page.count(tid("setup-apply-all")), 0);
  screenshot("step2-lost-" + std::string(l.name));
}

INSTANTIATE_TEST_SUITE_P(Languages, PhoneRoad, ::testing::Values(&chinese, &english),
                         [](const ::testing::TestParamInfo<const Language*>& param_info) {
                           return std::string(param_info.param->name);
                         });

// Wireless pairing with the code connects the phone; a USB phone switched to
// Wi-Fi shows up as its Wi-Fi entry in wireless mode.
TEST_F(PhoneWindow, PairsByCodeAndSwitchesUsbToWifi) {
  start(chinese);
  Page& page = *page_;

  page.click(tid("mode-wireless"));
  page.click(tid("find-devices"));
  page.wait_until("document.getElementById('pairing-device') !== null", 15s, "the pairing service");
  page.type("#pairing-code", "123456");
  page.click(tid("pair-submit"));
  page.wait_text(tid("info-banner"), "配对成功，已确认设备在线。请选择设备继续。", 30s);
  // The pairing form has gone: the focus goes to the panel, the banner is in sight.
  page.wait_in_view(tid("info-banner"));
  page.wait_focus("operation-panel");
  page.wait_for(row(paired_serial));
  EXPECT_EQ(page.text(row(paired_serial) + " .status"), "已连接\n选择并检查 →");
  EXPECT_EQ(page.count(tid("connect-form")), 1) << "the panel moves on to connecting";
  const json calls = [&] {
    std::ifstream in(dirs_.root / "phone.json.log");
    json out = json::array();
    for (std::string line; std::getline(in, line);) {
      const json call = json::parse(line);
      if (call["args"].size() >= 1 && call["args"].back() == "192.168.1.31:37215") out.push_back(call);
    }
    return out;
  }();
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["input"], "123456");

  page.click(tid("mode-usb"));
  page.wait_for(row(usb_serial), poll_period + 2500ms);
  page.click(tid("usb-wifi-open", "[data-serial=\"" + std::string(usb_serial) + "\"]"));
  page.wait_for(tid("usb-wifi-form"));
  page.type("#wifi-ip", "192.168.1.20");
  page.click(tid("usb-wifi-submit"));
  page.wait_until("document.querySelector('[data-testid=\"info-banner\"]')?.innerText.startsWith('Wi-Fi ADB 已连接')", 30s,
                  "the Wi-Fi banner");
  page.wait_in_view(tid("info-banner"));
  page.wait_focus("operation-panel");
  EXPECT_EQ(session_->execute(
                "return document.querySelector('[data-testid=\"mode-wireless\"]').classList.contains('selected');"),
            true);
  page.wait_for(row("192.168.1.20:5555"));
  EXPECT_EQ(page.text(row("192.168.1.20:5555") + " .status"), "已连接\n选择并检查 →");
  EXPECT_EQ(page.count(row(usb_serial)), 0) << "the USB entry belongs to the other method";
  EXPECT_EQ(phone(0)["tcpip_port"], 5555);
}

// Where the page moves the focus after an operation that a key started, the
// focus ring shows, whole, inside the areas around it; after a mouse press it
// does not. The checklist's part runs at the window's smallest size.
TEST_F(PhoneWindow, FocusRingWhereThePageMovesTheFocus) {
  constexpr const char* enter = "\uE007";
  const json ring = {{"ring", "solid 3px rgb(97, 183, 230)"}, {"cut", json::array()}};
  const json none = {{"ring", "none"}, {"cut", json::array()}};
  start(chinese);
  Page& page = *page_;
  page.wait_for(row(usb_serial), poll_period + 2500ms);

  page.press(tid("refresh-devices"), enter);
  page.wait_focus("operation-panel");
  page.wait_idle();
  EXPECT_EQ(page.focus_ring(), ring) << "the device list's panel";

  auto resized = session_->webdriver("POST", "/window/rect", {{"width", 800}, {"height", 680}});
  ASSERT_TRUE(resized) << resized.error();
  page.wait_until("window.outerWidth === 800", 5s, "the window's width");
  page.press(row(usb_serial), enter);
  page.wait_focus("setup-panel");
  page.wait_idle();
  EXPECT_EQ(page.focus_ring(), ring) << "the checklist";

  page.press(tid("setup-consent"), " ");
  page.press(tid("setup-apply-all"), enter);
  page.wait_text(tid("setup-message"), chinese.applied, 30s);
  page.wait_focus("setup-message");
  EXPECT_EQ(page.focus_ring(), ring) << "the checklist's result";

  page.click(tid("setup-item-background", " " + tid("setup-restore")));
  page.wait_text(tid("setup-message"), chinese.restored, 30s);
  page.wait_focus("setup-message");
  EXPECT_EQ(page.focus_ring(), none) << "the result of a mouse press";
}

}  // namespace
}  // namespace zorv::page_test
