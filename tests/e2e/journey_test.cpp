// The whole journey of a user in the real window, in one run of the program:
// start; choose USB and wireless in turn; pair; switch the USB phone to
// Wi-Fi; open the phone; apply every checklist item; restore each; archive a
// conflicting restore record on the second phone; send feedback with the
// diagnostics; check, download, install and restart into a new version;
// close. Then: the journal's entries in order, the restore records, one
// analytics request per journalled operation and the phones' settings back
// where they were. Every screen is saved in both languages in
// build/screenshots/.
//
// The program is a copy beside the simulated phone (sample-phone.json), with
// the loopback analytics, crash-report and update services of the test
// build's settings. The new version is a second build (0.1.5) with the same
// settings, signed with the test build's update key.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "build_settings.hpp"
#include "device/backup.hpp"
#include "e2e/e2e_support.hpp"
#include "updater/minisign_tool.hpp"

namespace zorv::e2e {
namespace {

namespace fs = std::filesystem;
using window_test::LaunchOptions;
using window_test::RunDirs;
using window_test::Session;

constexpr const char* release_version = "0.1.5";
constexpr const char* usb_serial = "R5CT10ABC";
constexpr const char* wifi_serial = "192.168.1.20:5555";
constexpr const char* paired_serial = "adb-9A281FFBA005NE-Kx3vQp._adb-tls-connect._tcp";
constexpr const char* paired_identity = "9A281FFBA005NE";

std::string row(const std::string& serial) { return tid("device-row", "[data-serial=\"" + serial + "\"]"); }
std::string item(const std::string& id, const std::string& inner = "") {
  return tid("setup-item-" + id) + (inner.empty() ? "" : " " + tid(inner));
}

// What the user may change on a phone through this program.
json settings_of(const json& phone) {
  json out = json::object();
  for (const char* key : {"settings", "device_config", "deviceidle", "appops", "props", "packages"}) {
    out[key] = phone.contains(key) ? phone[key] : json();
  }
  // A package without any app operation set reads as none at all.
  if (out["appops"].is_object()) {
    for (auto it = out["appops"].begin(); it != out["appops"].end();) {
      it = it->empty() ? out["appops"].erase(it) : std::next(it);
    }
  }
  return out;
}

// One run of the program in the journal: from an app_start to the next.
std::vector<std::vector<json>> runs_of(const std::vector<json>& journal) {
  std::vector<std::vector<json>> runs;
  for (const auto& e : journal) {
    if (e.value("operation", "") == "app_start" || runs.empty()) runs.emplace_back();
    runs.back().push_back(e);
  }
  return runs;
}

std::vector<std::string> without_activity(const std::vector<json>& entries) {
  std::vector<std::string> out;
  for (const auto& op : operations(entries)) {
    if (op != "app_active") out.push_back(op);
  }
  return out;
}

// The usage events that a run's entries make, in order: one per entry, the
// daily-active event for the first app_active entry only.
std::vector<std::string> expected_events(const std::vector<json>& run) {
  std::vector<std::string> out;
  bool daily = false;
  for (const auto& op : operations(run)) {
    if (op == "app_active") {
      if (!daily) out.push_back("assistant_daily_active");
      daily = true;
    } else {
      out.push_back("assistant_" + op);
    }
  }
  return out;
}

class Journey : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    const auto key = update_signing_key();
    if (!key || !update_port() || !analytics_port() || !feedback_port()) {
      skip_ = "this build's services are not all on loopback, or it has no test update key (scripts/test-settings.sh)";
      return;
    }
    // The new version: the program once more, reporting 0.1.5, with this
    // build's settings (the update road's window test shares the folder).
    std::vector<std::string> args{std::string("-DCMAKE_BUILD_TYPE=") + ZORV_TEST_BUILD_TYPE, "-DZORV_TESTS=OFF",
                                  "-DZORV_BENCH=OFF", "-DZORV_AUTOMATION=ON",
                                  std::string("-DZORV_VERSION_OVERRIDE=") + release_version};
    for (auto& s : loopback_settings()) args.push_back(s);
    const auto built = build_program(window_test::build_dir() / "update-release-0.1.5", args);
    if (!built) {
      failure_ = built.error();
      return;
    }
    release_ = test::read_file(*built);
    test::TempDir signing;
    test::write_file(signing / "zorv-assistant", release_);
    const auto signer = test::MinisignKey::existing(key->parent_path() / "key.pub", *key);
    signature_ = signer.sign(signing / "zorv-assistant", "timestamp:1797400000\tfile:zorv-assistant\tversion:0.1.5");
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    analytics_ = std::make_unique<test::HttpsPeer>(*analytics_port());
    analytics_->set_default(test::PeerResponse::ok("", 204));
    feedback_ = std::make_unique<test::HttpsPeer>(*feedback_port());
    feedback_->set_handler(&receipt_for);
    updates_ = std::make_unique<test::HttpsPeer>(*update_port());
    const std::string origin = "https://127.0.0.1:" + std::to_string(*update_port());
    const json offer = {{"version", release_version},
                        {"notes", "连接更稳定。\n修复了若干问题。"},
                        {"pub_date", "2026-12-16T08:00:00Z"},
                        {"url", origin + "/files/zorv-assistant-0.1.5"},
                        {"signature", test::base64(signature_)}};
    updates_->set_handler([this, offer](const test::PeerRequest& request) {
      if (request.path() == "/files/zorv-assistant-0.1.5") return test::PeerResponse::ok(release_);
      if (request.path() == check_path(build::version) && released_) return test::PeerResponse::ok(offer.dump());
      return test::PeerResponse::ok("", 204);  // nothing newer
    });

    phones_ = sample_phones();
    copy_ = std::make_unique<ProgramCopy>(phones_);
    dirs_.program = copy_->program;
    seed_old_record();
  }

  static std::string check_path(std::string_view version) {
    return "/api/v1/updates/assistant/linux/x86_64/" + std::string(version);
  }

  // The second phone had Android 13 when this computer last changed it; its
  // restore record names that system.
  void seed_old_record() {
    Backup old;
    old.identity = paired_identity;
    old.fingerprint = "google/panther/panther:13/TQ3A.230805.001/10316531:user/release-keys";
    old.sdk = 33;
    old.strategy = "monitor";
    old.original = "null";
    old.target = "false";
    seeded_record_ = encode_backup(old).value();
    const fs::path backups = dirs_.data_dir() / "backups";
    fs::create_directories(backups);
    test::write_file(backups / (identity_hex(paired_identity) + ".json"), seeded_record_);
  }

  std::vector<test::PeerRequest> requests_to(const test::HttpsPeer& peer, const std::string& path) const {
    std::vector<test::PeerRequest> out;
    for (auto& r : peer.requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

  // The analytics requests' events, grouped by run (session id), in order.
  std::vector<std::vector<json>> analytics_runs() const {
    std::vector<std::vector<json>> runs;
    std::map<std::int64_t, std::size_t> index;
    for (const auto& r : requests_to(*analytics_, "/mp/collect")) {
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("events") || body["events"].size() != 1) {
        ADD_FAILURE() << "not one usage event: " << r.body;
        continue;
      }
      const json event = body["events"][0];
      const auto session = event["params"].value("session_id", std::int64_t{-1});
      if (!index.contains(session)) {
        index[session] = runs.size();
        runs.emplace_back();
      }
      runs[index[session]].push_back(event);
    }
    return runs;
  }

  void start() {
    auto options = launch_options(*copy_);
    // The page is painted by the processor here. The journey paints most of
    // all the window tests (each screen, in both languages), and under Xvfb
    // the painting threads' default, GL, is the machine's software driver:
    // once it crashed in one of them (swrast_dri.so) and took the page with
    // it. The other window tests paint with the default.
    options.env["WEBKIT_SKIA_ENABLE_CPU_RENDERING"] = "1";
    auto launched = Session::launch(dirs_, options);
    ASSERT_TRUE(launched.has_value()) << launched.error();
    first_ = std::move(*launched);
    page_ = std::make_unique<Page>(*first_);
    page_->wait_for(tid("stepper"));
    ASSERT_TRUE(eventually([&] { return !dirs_.journal().empty(); }, 10s));
    EXPECT_EQ(dirs_.journal().front().value("operation", ""), "app_start");
    // The silent update check at start finds nothing and leaves the dialog closed.
    ASSERT_TRUE(eventually([&] { return !requests_to(*updates_, check_path(build::version)).empty(); }, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(page_->dialog_open("update-dialog"));
    EXPECT_EQ(page_->text(tid("version")), "v0.1.4");
  }

  void choose_usb_then_wireless() {
    Page& p = *page_;
    p.click(tid("mode-usb"));
    p.click(tid("refresh-devices"));
    p.wait_for(row(usb_serial));
    p.wait_idle();
    EXPECT_NE(p.text(row(usb_serial)).get<std::string>().find("已连接"), std::string::npos);
    p.screenshots("connect-usb");

    p.click(tid("mode-wireless"));
    p.click(tid("find-devices"));
    p.wait_idle();
    p.wait_for("#pairing-device");  // the one pairing service is chosen by itself
    p.type(tid("pairing-code"), "123456");
    p.screenshots("connect-wireless");
  }

  void pair() {
    Page& p = *page_;
    p.click(tid("pair-submit"));
    p.wait_text(tid("info-banner"), "配对成功，已确认设备在线。请选择设备继续。", 40s);
    p.wait_for(row(paired_serial));
    p.wait_idle();
    EXPECT_TRUE(p.exists(tid("connect-form")));
    p.screenshots("connect-paired");
  }

  void switch_usb_to_wifi() {
    Page& p = *page_;
    p.click(tid("mode-usb"));
    const std::string open = tid("usb-wifi-open", "[data-serial=\"" + std::string(usb_serial) + "\"]");
    p.screenshots(
        "usb-wifi",
        [&] {
          p.click(open);
          p.wait_dialog("modal", true);
        },
        [&] {
          p.click(tid("modal-close"));
          p.wait_dialog("modal", false);
        });
    p.click(open);
    p.wait_dialog("modal", true);
    p.type(tid("wifi-ip"), "192.168.1.20");
    p.click(tid("usb-wifi-submit"));
    p.wait_dialog("modal", false);
    p.wait_text(tid("info-banner"),
                "Wi-Fi ADB 已连接，并确认是同一台手机。现在可以拔下数据线，选择设备继续检查。使用后请关闭手机 USB "
                "调试；重启后可能需要重新通过 USB 开启。",
                40s);
    p.wait_for(row(wifi_serial));
    p.wait_idle();
    EXPECT_EQ(copy_->phone()["phones"][0].value("tcpip_port", json()), 5555);
  }

  void open_phone() {
    Page& p = *page_;
    p.click(row(wifi_serial));
    p.wait_for(tid("setup-panel"), 40s);
    p.wait_idle();
    EXPECT_EQ(p.text(tid("device-model")), "SM-A525F");
    EXPECT_EQ(p.text(tid("status-tag")), "本次读取成功");
    EXPECT_EQ(p.text(tid("detail-record")), "本机暂无可用记录");
    EXPECT_EQ(p.text(tid("setup-counter")), "0 / 3 自动项已完成");
    p.screenshots("device");
  }

  void apply_all() {
    Page& p = *page_;
    p.click(tid("setup-consent"));
    p.click(tid("setup-apply-all"));
    p.wait_text(tid("setup-message"), "可自动处理项已逐项回读。请继续完成第 4 项手机操作，再测试虚拟机。", 60s);
    p.wait_idle();
    EXPECT_EQ(p.text(tid("setup-counter")), "3 / 3 自动项已完成");
    EXPECT_EQ(p.text(tid("detail-record")), "已保存，可以恢复");
    const json phone = copy_->phone()["phones"][0];
    EXPECT_EQ(phone["settings"]["global"].value("settings_enable_monitor_phantom_procs", ""), "false");
    EXPECT_NE(phone["deviceidle"].dump().find("com.zorv.plus"), std::string::npos);
    EXPECT_EQ(phone["appops"]["com.zorv.plus"].value("RUN_IN_BACKGROUND", ""), "allow");

    // The guide is open now: the phone's app settings, for the manual step.
    p.click(tid("setup-app-settings"));
    p.wait_text(tid("setup-message"), "已在手机打开 ZORV+ 应用信息，请在手机上继续。", 40s);
    p.wait_idle();
    EXPECT_EQ(copy_->phone()["phones"][0].value("activity_starts", json::array()).size(), 1u);
    p.screenshots("checklist-applied");
  }

  void restore_each() {
    Page& p = *page_;
    for (const std::string id : {"system", "battery", "background"}) {
      SCOPED_TRACE(id);
      ASSERT_TRUE(p.session()
                      .execute("return document.querySelector(arguments[0]).classList.contains('complete');",
                               json::array({item(id)}))
                      .get<bool>());
      p.click(item(id, "setup-restore"));
      p.wait_until("(() => { const r = document.querySelector(" + quote(item(id)) +
                       "); return !r.classList.contains('complete') &&"
                       " document.querySelector('[aria-busy=\"true\"]') === null; })()",
                   40s, id + " restored");
      EXPECT_EQ(p.text(tid("setup-message")), "该项已恢复到此电脑保存的原值，并已回读确认。");
      EXPECT_TRUE(p.text(item(id, "setup-failure")).is_null());
    }
    EXPECT_EQ(p.text(tid("setup-counter")), "0 / 3 自动项已完成");
    EXPECT_EQ(settings_of(copy_->phone()["phones"][0]), settings_of(phones_["phones"][0]));
    p.screenshots("checklist-restored");
  }

  void archive_conflicting_record() {
    Page& p = *page_;
    p.click(tid("change-device"));
    p.wait_for(row(paired_serial));
    p.click(row(paired_serial));
    p.wait_for(tid("setup-panel"), 40s);
    p.wait_idle();
    EXPECT_EQ(p.text(tid("device-model")), "Pixel 7");
    EXPECT_EQ(p.text(tid("detail-record")), "记录存在冲突，需归档");
    p.screenshots("device-conflict");
    p.screenshots(
        "archive",
        [&] {
          p.click(tid("archive-open"));
          p.wait_dialog("modal", true);
        },
        [&] {
          p.click(tid("archive-cancel"));
          p.wait_dialog("modal", false);
        });
    p.click(tid("archive-open"));
    p.wait_dialog("modal", true);
    p.click(tid("archive-confirm"));
    p.wait_text(tid("info-banner"), "旧记录已在本机归档。下次修改将以当前配置建立新的恢复记录。", 40s);
    p.wait_idle();
    EXPECT_EQ(p.text(tid("detail-record")), "本机暂无可用记录");
    EXPECT_FALSE(p.exists(tid("archive-open")));

    // Android 14: the developer options, opened from the checklist.
    p.click(item("system", "setup-developer-settings"));
    p.wait_text(tid("setup-message"), "已打开手机开发者选项。请开启「停用/停止限制子进程」，返回后点重新检测。", 40s);
    p.wait_idle();
    EXPECT_EQ(copy_->phone()["phones"][1].value("activity_starts", json::array()).size(), 1u);
    p.screenshots("device-archived");
  }

  void read_help_and_brand() {
    Page& p = *page_;
    for (const auto& [name, button] : {std::pair{"help", "help-button"}, std::pair{"brand", "brand-button"}}) {
      p.screenshots(
          name,
          [&, button = std::string(button)] {
            p.click(tid(button));
            p.wait_dialog("modal", true);
          },
          [&] {
            p.click(tid("modal-close"));
            p.wait_dialog("modal", false);
          });
    }
  }

  void send_feedback() {
    Page& p = *page_;
    const auto open = [&] {
      p.click(tid("feedback-open"));
      p.wait_dialog("feedback-dialog", true);
    };
    p.screenshots("feedback", open, [&] {
      p.click(tid("feedback-cancel"));
      p.wait_dialog("feedback-dialog", false);
    });
    open();
    p.type(tid("feedback-description"), "After the switch to Wi-Fi the checklist took a while.");
    p.click(tid("feedback-attach"));
    p.wait_enabled(tid("feedback-submit"));
    const auto journal_at_tick = dirs_.journal();
    p.click(tid("feedback-submit"));
    p.wait_for(tid("feedback-receipt"), 30s);

    const auto reports = feedback_->requests();
    ASSERT_EQ(reports.size(), 1u);
    auto envelope = parse_envelope(reports[0].body);
    ASSERT_TRUE(envelope.has_value()) << envelope.error();
    const std::string event_id = envelope->header.value("event_id", "");
    EXPECT_EQ(p.text(tid("feedback-receipt")), "我们已收到你的反馈，编号 #" + event_id + "。");
    const auto* attachment = envelope->item("attachment");
    ASSERT_NE(attachment, nullptr);
    const json logs = json::parse(attachment->second);
    ASSERT_TRUE(logs.is_array());
    ASSERT_LE(logs.size(), journal_at_tick.size());
    for (std::size_t i = 0; i < logs.size(); ++i) EXPECT_EQ(logs[i], journal_at_tick[i]) << "entry " << i;
    EXPECT_NE(logs.dump().find("\"archive_backup\""), std::string::npos);

    p.click(tid("feedback-done"));
    p.wait_dialog("feedback-dialog", false);
    p.screenshots(
        "feedback-receipt", [&] { open(); },
        [&] {
          p.click(tid("feedback-done"));
          p.wait_dialog("feedback-dialog", false);
        });
  }

  // Check, download, install and restart, from the Help menu and the dialog.
  void update_and_restart() {
    Page& p = *page_;
    released_ = true;
    const auto offered = [&] {
      p.wait_dialog("update-dialog", true, 30s);
      p.wait_until("document.getElementById('update-title').innerText.endsWith(" + quote(std::string(" v") + release_version) + ")", 30s, "the offer of " + std::string(release_version));
      p.wait_enabled(tid("update-primary"));
    };
    const auto later = [&] {
      p.click(tid("update-later"));
      p.wait_dialog("update-dialog", false);
    };
    // The Help menu's item is the window's own menu, out of the page's reach.
    const auto menu = first_->invoke("automation:activate_menu", {{"path", {"帮助", "检查更新"}}});
    ASSERT_TRUE(menu.ok) << menu.value;
    offered();
    EXPECT_EQ(p.text(tid("update-status")), "发现新版本");
    EXPECT_EQ(p.text(tid("update-notes")), "连接更稳定。\n修复了若干问题。");
    p.screenshot("update", "zh");
    later();
    p.choose_language("en");
    p.click(tid("update-open"));
    offered();
    p.screenshot("update", "en");
    later();
    p.choose_language("zh");

    const pid_t pid = first_->program_pid();
    ASSERT_GT(pid, 0);
    inspector_ = environment_value(pid, "WEBKIT_INSPECTOR_SERVER");
    ASSERT_FALSE(inspector_.empty());
    const auto starts = [&] {
      std::size_t n = 0;
      for (const auto& op : operations(dirs_.journal())) n += op == "app_start";
      return n;
    };
    p.click(tid("update-open"));
    offered();
    p.click(tid("update-primary"));
    std::string shown;
    const bool restarted = eventually(
        [&] {
          if (starts() >= 2) return true;
          try {
            shown = p.text(tid("update-status")).dump() + " | " + p.text(tid("update-error")).dump();
          } catch (const std::exception&) {
            // The page goes away with the old program.
          }
          return false;
        },
        90s);
    ASSERT_TRUE(restarted) << "the dialog shows: " << shown;

    // The same process, from the new file.
    EXPECT_TRUE(test::read_file(copy_->program) == release_);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), copy_->program);
    const auto downloads = requests_to(*updates_, "/files/zorv-assistant-0.1.5");
    ASSERT_EQ(downloads.size(), 1u);
    const auto checks = requests_to(*updates_, check_path(build::version));
    ASSERT_GE(checks.size(), 4u);  // at start, menu, footer, footer, and the run's re-check
    const auto id = checks[0].header("X-Installation-ID").value_or("");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f-]{36}"))) << id;
    for (const auto& c : checks) EXPECT_EQ(c.header("X-Installation-ID"), id);
    EXPECT_EQ(downloads[0].header("X-Installation-ID"), id);

    LaunchOptions attach;
    attach.attach_to = inspector_;
    auto again = Session::launch(dirs_, attach);
    ASSERT_TRUE(again.has_value()) << again.error();
    second_ = std::move(*again);
    page_->attach(*second_);
    EXPECT_EQ(second_->invoke("app:version").value, release_version);
    page_->wait_for(tid("stepper"));
    // The new version asks for updates too, with the same installation id.
    ASSERT_TRUE(eventually([&] { return !requests_to(*updates_, check_path(release_version)).empty(); }, 30s));
    EXPECT_EQ(requests_to(*updates_, check_path(release_version))[0].header("X-Installation-ID"), id);
    page_->screenshots("after-update");
  }

  void close() {
    // What the new version journalled has gone out before its window closes.
    ASSERT_TRUE(eventually(
        [&] {
          const auto runs = runs_of(dirs_.journal());
          const auto usage = analytics_runs();
          if (runs.size() < 2 || usage.size() < 2) return false;
          return usage[1].size() >= expected_events(runs[1]).size();
        },
        20s));
    second_->close_window();
    ASSERT_TRUE(second_->wait_for_exit());
    EXPECT_EQ(dirs_.journal().back().value("operation", ""), "app_exit");
  }

  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string release_;
  static inline std::string signature_;

  std::unique_ptr<test::HttpsPeer> analytics_;
  std::unique_ptr<test::HttpsPeer> feedback_;
  std::unique_ptr<test::HttpsPeer> updates_;
  std::atomic<bool> released_{false};
  json phones_;
  std::unique_ptr<ProgramCopy> copy_;
  RunDirs dirs_;
  std::string seeded_record_;
  std::string inspector_;
  // The session that started the program, and the one attached after the
  // restart; the first one stays until the end (the process keeps its id).
  std::unique_ptr<Session> first_;
  std::unique_ptr<Session> second_;
  std::unique_ptr<Page> page_;
};

TEST_F(Journey, EveryRoadAsAUserTakesIt) {
  const std::vector<std::pair<const char*, void (Journey::*)()>> steps{
      {"start", &Journey::start},
      {"choose USB and wireless", &Journey::choose_usb_then_wireless},
      {"pair", &Journey::pair},
      {"switch USB to Wi-Fi", &Journey::switch_usb_to_wifi},
      {"open the phone", &Journey::open_phone},
      {"apply all items", &Journey::apply_all},
      {"restore each item", &Journey::restore_each},
      {"archive a conflicting record", &Journey::archive_conflicting_record},
      {"help and brand", &Journey::read_help_and_brand},
      {"send feedback", &Journey::send_feedback},
      {"update and restart", &Journey::update_and_restart},
      {"close", &Journey::close},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    std::cout << "journey: " << name << std::endl;
    try {
      (this->*step)();
    } catch (const std::exception& e) {
      FAIL() << "step '" << name << "': " << e.what();
    }
    if (HasFatalFailure()) return;
  }

  // The journal, entry by entry (the page's activity reports aside).
  const auto journal = dirs_.journal();
  const auto runs = runs_of(journal);
  ASSERT_EQ(runs.size(), 2u) << json(journal).dump();
  EXPECT_EQ(without_activity(runs[0]),
            (std::vector<std::string>{"app_start", "mode_usb", "devices", "mode_wireless", "devices", "discover",
                                      "pair", "devices", "mode_usb", "usb_wifi", "devices", "archive_backup",
                                      "help_open", "help_open", "app_exit"}))
      << json(journal).dump();
  EXPECT_EQ(without_activity(runs[1]), (std::vector<std::string>{"app_start", "app_exit"}));
  for (const auto& e : journal) {
    const auto op = e.value("operation", "");
    EXPECT_TRUE(op != "inspect_setup" && op != "setup_item" && op != "open_app_settings" &&
                op != "open_developer_settings")
        << op;
    EXPECT_EQ(e.value("result", ""), "success") << e;
    EXPECT_EQ(e.value("code", ""), "ok") << e;
    EXPECT_EQ(e.value("stage", ""), "complete") << e;
  }

  // The restore records: the first phone's phantom-process record went with
  // its restore, its two background records stay; the second phone's old
  // record is in the archive, unchanged.
  const fs::path backups = dirs_.data_dir() / "backups";
  const std::string usb_hex = identity_hex(usb_serial);
  const std::string paired_hex = identity_hex(paired_identity);
  EXPECT_FALSE(fs::exists(backups / (usb_hex + ".json")));
  EXPECT_TRUE(fs::exists(backups / (usb_hex + ".battery.setup.json")));
  EXPECT_TRUE(fs::exists(backups / (usb_hex + ".background.setup.json")));
  EXPECT_FALSE(fs::exists(backups / (paired_hex + ".json")));
  std::vector<fs::path> archived;
  for (const auto& entry : fs::directory_iterator(backups / "archive")) archived.push_back(entry.path());
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_TRUE(std::regex_match(archived[0].filename().string(), std::regex("[0-9]+-" + paired_hex + "\\.json")))
      << archived[0];
  EXPECT_EQ(test::read_file(archived[0]), seeded_record_);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(backups)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{usb_hex + ".background.setup.json", usb_hex + ".battery.setup.json",
                                            "archive"}));

  // One usage event per journalled operation, the daily-active one once a run.
  const auto usage = analytics_runs();
  ASSERT_EQ(usage.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("run " + std::to_string(i + 1));
    std::vector<std::string> names;
    for (const auto& e : usage[i]) names.push_back(e.value("name", ""));
    auto expected = expected_events(runs[i]);
    // The exit's event goes with the process; it may or may not get out.
    if (names.size() + 1 == expected.size() && expected.back() == "assistant_app_exit") expected.pop_back();
    EXPECT_EQ(names, expected);
    EXPECT_EQ(std::count(names.begin(), names.end(), "assistant_daily_active"), 1);
    for (const auto& e : usage[i]) {
      EXPECT_EQ(e["params"].value("app_version", ""), i == 0 ? build::version : release_version);
    }
  }
  const auto query = analytics_->requests().front().query();
  EXPECT_NE(query.find(std::string("measurement_id=") + build::analytics_measurement_id), std::string::npos) << query;
  EXPECT_NE(query.find(std::string("api_secret=") + build::analytics_api_secret), std::string::npos) << query;

  // The phones hold their own settings again.
  const json now = copy_->phone();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(settings_of(now["phones"][i]), settings_of(phones_["phones"][i])) << "phone " << i;
  }
}

}  // namespace
}  // namespace zorv::e2e
