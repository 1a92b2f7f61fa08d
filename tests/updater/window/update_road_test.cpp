// The whole update road in the real window: a build of version 0.1.5 is
// signed and served on the test build's update endpoint; the page checks,
// downloads with progress, takes the update lock (a device action is then
// refused with `busy`), installs and restarts; the program, started from a
// copy in a temporary folder, comes back as 0.1.5.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "build_settings.hpp"
#include "minisign_tool.hpp"
#include "support/https_peer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::environment_value;

constexpr const char* release_version = "0.1.5";

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// Relays TCP connections from a fixed loopback port (the one the test build's
// update endpoint names) to the HTTPS peer's own port; TLS passes through.
class Relay {
 public:
  Relay(std::uint16_t from, std::uint16_t to) : to_(to) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = address(from);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& t : pipes_) t.join();
    if (listener_ >= 0) ::close(listener_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  bool listening() const { return listener_ >= 0; }

 private:
  static sockaddr_in address(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    return addr;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = address(to_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pipes_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    char buffer[65536];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        for (ssize_t sent = 0; sent < n;) {
          const auto w = ::write(p[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t to_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

// The secret key whose public half this build trusts for updates, if the
// test settings made it.
std::optional<fs::path> signing_key() {
  for (const auto& folder : {fs::path(ZORV_BUILD_DIR) / "test-update-key",
                             fs::path(ZORV_SOURCE_DIR) / "build" / "test-update-key"}) {
    std::error_code ec;
    if (!fs::exists(folder / "key.sec", ec)) continue;
    if (test::base64(test::read_file(folder / "key.pub")) == build::update_pubkey) return folder / "key.sec";
  }
  return std::nullopt;
}

// The loopback port of the build's update endpoint, when it has one.
std::optional<std::uint16_t> endpoint_port() {
  std::smatch m;
  const std::string endpoint = build::update_endpoint;
  if (!std::regex_search(endpoint, m, std::regex("^https://127\\.0\\.0\\.1:([0-9]+)/"))) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Builds the program once more, reporting version 0.1.5, with this build's settings.
std::expected<fs::path, std::string> build_release() {
  const fs::path dir = fs::path(ZORV_BUILD_DIR) / "update-release-0.1.5";
  const auto quote = [](const std::string& s) { return "'" + s + "'"; };
  std::string configure = "cmake -S " + quote(ZORV_SOURCE_DIR) + " -B " + quote(dir.string()) +
                          " -G Ninja -DCMAKE_BUILD_TYPE=" + ZORV_TEST_BUILD_TYPE +
                          " -DZORV_TESTS=OFF -DZORV_BENCH=OFF -DZORV_AUTOMATION=ON -DZORV_VERSION_OVERRIDE=" +
                          release_version + " -DZORV_UPDATE_PUBKEY=" + quote(build::update_pubkey) +
                          " -DZORV_UPDATE_ENDPOINT=" + quote(build::update_endpoint) +
                          " -DZORV_TLS_CA_BUNDLE=" + quote(build::tls_ca_bundle);
  const fs::path log = fs::path(ZORV_BUILD_DIR) / "update-release-0.1.5.log";
  const std::string redirect = " >>" + quote(log.string()) + " 2>&1";
  if (std::system((configure + redirect).c_str()) != 0) return std::unexpected("configure failed, see " + log.string());
  if (std::system(("cmake --build " + quote(dir.string()) + " --target zorv-assistant" + redirect).c_str()) != 0) {
    return std::unexpected("build failed, see " + log.string());
  }
  return dir / "zorv-assistant";
}

// Calls updater:download from the page with a progress callback of its own;
// the reply and the reports received.
json download_in_page(Session& session, std::uint32_t rid) {
  return session.execute_async(
      "const done = arguments[arguments.length - 1];"
      "const [rid, id] = [arguments[0], arguments[1]];"
      "const events = [];"
      "const previous = window.__ZORV_IPC_CALLBACK__;"
      "window.__ZORV_IPC_CALLBACK__ = (cb, payload) => {"
      "  if (cb === id) { events.push(payload); return true; }"
      "  return previous ? previous(cb, payload) : false; };"
      "window.__ZORV_IPC__.invoke('updater:download', {rid, on_event: id, timeout: 120000})"
      ".then(v => done({ok: true, value: v === undefined ? null : v, events}),"
      " e => done({ok: false, value: e instanceof Error ? String(e) : e, events}));",
      json::array({rid, 910000001}), 180s);
}

std::size_t count(const std::vector<json>& journal, const std::string& operation) {
  std::size_t n = 0;
  for (const auto& e : journal) n += e.value("operation", "") == operation;
  return n;
}

// A signed 0.1.5 release served on the build's update endpoint, and the
// program (0.1.4) ready to start from a copy in a temporary folder.
class UpdateRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto key = signing_key();
    port_ = endpoint_port();
    if (!key || !port_) {
      skip_ = "this build has no test update key or loopback update endpoint (scripts/test-settings.sh)";
      return;
    }
    // The release: a second build of the program, version 0.1.5, signed.
    const auto built = build_release();
    if (!built) {
      failure_ = built.error();
      return;
    }
    release_ = test::read_file(*built);
    test::TempDir signing;
    const auto file = signing / "zorv-assistant";
    test::write_file(file, release_);
    const auto signer = test::MinisignKey::existing(key->parent_path() / "key.pub", *key);
    signature_ = signer.sign(file, "timestamp:1797400000\tfile:zorv-assistant\tversion:0.1.5");
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failure_.empty()) << failure_;
    relay_ = std::make_unique<Relay>(*port_, peer_.port());
    ASSERT_TRUE(relay_->listening()) << "port " << *port_ << " is taken";
    const std::string origin = "https://127.0.0.1:" + std::to_string(*port_);
    const json offer = {{"version", release_version},
                        {"notes", "新版本"},
                        {"pub_date", "2026-12-16T08:00:00Z"},
                        {"url", origin + "/files/zorv-assistant-0.1.5"},
                        {"signature", test::base64(signature_)}};
    peer_.set_handler([offer](const test::PeerRequest& request) {
      if (request.path() == "/files/zorv-assistant-0.1.5") return test::PeerResponse::ok(release_);
      if (request.path() == check_path(build::version)) return test::PeerResponse::ok(offer.dump());
      return test::PeerResponse::ok("", 204);  // the new version asks too: nothing newer
    });
    fs::create_directories(work_ / "app" / "platform-tools");
    program_ = work_ / "app" / "zorv-assistant";
    fs::copy_file(program_path(), program_);
    dirs_.program = program_;
  }

  static std::string check_path(std::string_view version) {
    return "/api/v1/updates/assistant/linux/x86_64/" + std::string(version);
  }

  std::vector<test::PeerRequest> requests_to(const std::string& path) const {
    std::vector<test::PeerRequest> out;
    for (auto& request : peer_.requests()) {
      if (request.path() == path) out.push_back(request);
    }
    return out;
  }

  // After a restart: the same process, from the new file, answering as 0.1.5.
  void expect_back_as_new_version(pid_t pid, const std::string& inspector) {
    ASSERT_TRUE(eventually([&] { return count(dirs_.journal(), "app_start") >= 2; }, 60s))
        << "the program did not start again";
    EXPECT_EQ(count(dirs_.journal(), "app_exit"), 1u);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), program_);
    EXPECT_TRUE(test::read_file(program_) == release_);

    ASSERT_FALSE(inspector.empty());
    LaunchOptions attach;
    attach.attach_to = inspector;
    auto again = Session::launch(dirs_, attach);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ((*again)->invoke("app:version").value, release_version);
    EXPECT_EQ((*again)->program_pid(), pid);
    // The new version's own check finds nothing newer.
    EXPECT_TRUE(eventually([&] { return !requests_to(check_path(release_version)).empty(); }, 30s));
  }

  static inline std::optional<std::uint16_t> port_;
  static inline std::string skip_;
  static inline std::string failure_;
  static inline std::string release_;
  static inline std::string signature_;

  test::HttpsPeer peer_;
  std::unique_ptr<Relay> relay_;
  test::TempDir work_;
  RunDirs dirs_;
  fs::path program_;
};

TEST_F(UpdateRoad, CheckDownloadLockInstallRestartComesBackAsTheNewVersion) {
  auto launched = Session::launch(dirs_);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  auto& session = **launched;
  EXPECT_EQ(session.invoke("app:version").value, build::version);
  const pid_t pid = session.program_pid();
  ASSERT_GT(pid, 0);

  // Check.
  const json headers = json::array({json::array({"X-Installation-ID", "window-test-installation"}),
                                    json::array({"Accept-Language", "zh-CN"})});
  const auto checked = session.invoke("updater:check", {{"headers", headers}, {"timeout", 15000}});
  ASSERT_TRUE(checked.ok) << checked.value;
  ASSERT_TRUE(checked.value.is_object()) << checked.value;
  EXPECT_EQ(checked.value["version"], release_version);
  EXPECT_EQ(checked.value["current_version"], build::version);
  EXPECT_EQ(checked.value["body"], "新版本");
  const auto rid = checked.value["rid"].get<std::uint32_t>();

  // Download, with progress.
  const auto downloaded = download_in_page(session, rid);
  ASSERT_TRUE(downloaded.value("ok", false)) << downloaded;
  const auto& events = downloaded["events"];
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front(), (json{{"event", "started"}, {"content_length", release_.size()}}));
  EXPECT_EQ(events.back(), (json{{"event", "finished"}}));
  std::uint64_t received = 0;
  for (const auto& e : events) received += e.value("chunk_length", std::uint64_t{0});
  EXPECT_EQ(received, release_.size());
  const auto downloads = requests_to("/files/zorv-assistant-0.1.5");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("X-Installation-ID"), "window-test-installation");

  // The lock: from now on a device action is refused with `busy`.
  const auto locked = session.invoke("lock_for_update");
  ASSERT_TRUE(locked.ok) << locked.value;
  const auto refused = session.invoke("device_action", {{"request", {{"action", "devices"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("code", ""), "busy") << refused.value;

  // Install: the copy is now the new program.
  const auto installed = session.invoke("updater:install", {{"rid", rid}}, 120s);
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_TRUE(test::read_file(program_) == release_);
  EXPECT_NE(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::none);

  // Restart: the same process starts again from the new file.
  const auto inspector = environment_value(pid, "WEBKIT_INSPECTOR_SERVER");
  try {
    (void)session.invoke("process:restart", json::object(), 10s);
  } catch (const std::exception&) {
    // The answer need not outlive the page that asked.
  }
  expect_back_as_new_version(pid, inspector);
}

TEST_F(UpdateRoad, UpdateDialogFindsInstallsAndRestarts) {
  auto launched = Session::launch(dirs_);
  ASSERT_TRUE(launched.has_value()) << launched.error();
  auto& session = **launched;
  const pid_t pid = session.program_pid();
  const auto inspector = environment_value(pid, "WEBKIT_INSPECTOR_SERVER");

  // The silent check at start finds the release and opens the dialog.
  ASSERT_TRUE(eventually(
      [&] {
        const auto title = session.execute(
            "const d = document.querySelector('[data-testid=update-dialog]');"
            "const b = document.querySelector('[data-testid=update-primary]');"
            "return d && d.open && b && !b.disabled ? document.getElementById('update-title').textContent : '';");
        return title.is_string() && title.get<std::string>().find(release_version) != std::string::npos;
      },
      30s))
      << "the update dialog did not offer 0.1.5";
  const auto checks = requests_to(check_path(build::version));
  ASSERT_FALSE(checks.empty());
  const auto id = checks[0].header("X-Installation-ID").value_or("");
  EXPECT_TRUE(std::regex_match(id, std::regex("^\\w[\\w-]{7,99}$"))) << id;
  EXPECT_FALSE(checks[0].header("Accept-Language").value_or("").empty());

  // "Install and restart": re-check, download, lock, install, restart.
  session.execute("document.querySelector('[data-testid=update-primary]').click(); return null;");
  std::string shown;
  const bool restarted = eventually(
      [&] {
        if (count(dirs_.journal(), "app_start") >= 2) return true;
        try {
          shown = session
                      .execute("const q = (id) => { const e = document.querySelector(`[data-testid=${id}]`);"
                               " return e ? e.textContent : ''; };"
                               "return q('update-status') + ' | ' + q('update-error');")
                      .dump();
        } catch (const std::exception&) {
          // The page is going away with the process.
        }
        return false;
      },
      60s);
  ASSERT_TRUE(restarted) << "the dialog shows: " << shown;
  expect_back_as_new_version(pid, inspector);
  EXPECT_GE(requests_to(check_path(build::version)).size(), 2u);
  const auto downloads = requests_to("/files/zorv-assistant-0.1.5");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("X-Installation-ID"), id);
}

}  // namespace
}  // namespace zorv::window_test
