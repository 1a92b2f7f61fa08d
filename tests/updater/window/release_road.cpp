/*
 * Drives one update from offer to restarted program. The program is built a second time as the
 * release and signed once per test process, then served by an in-process HTTPS peer reached
 * through a TCP relay, because the tested build has its endpoint port compiled in. The step
 * functions share the id returned by the check and must run in order: check, download, lock,
 * install, restart. Success is judged from outside the page as well, by the requests the peer
 * recorded, the bytes of the program file, the journal and the process's entry in /proc.
 */
#include "release_road.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <thread>

#include "build_settings.hpp"
#include "minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace zorv::window_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Relays TCP connections from a fixed loopback port (the one the test build's
// update endpoint names) to the HTTPS peer's own port; TLS passes through.
class Relay {
 public:
  // A failed bind or listen does not throw: listener_ goes back to -1, no thread starts, and
  // listening() tells the caller that the port could not be had.
  Relay(std::uint16_t from, std::uint16_t to) : to_(to) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse lets a later test bind the same fixed port while connections of an earlier
    // relay still linger in TIME_WAIT.
    const int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr = address(from);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0) {
      ::close(listener_);
      listener_ = -1;
      return;
    }
    // Started last, when listener_ has its final value, so the thread can read it without a lock.
    thread_ = std::thread([this] { accept_loop(); });
  }
  // The order matters: accept_loop() is what adds to pipes_, so its thread is joined before the
  // vector is walked. The listener is closed last, when no thread can still poll it.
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
    // Socket addresses hold the port and the address in network byte order, hence htons and htonl.
    addr.sin_port = htons(port);
    return addr;
  }
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 100 ms limit bounds how long an idle loop takes to notice stop_; a timeout and a poll
      // error both just go round again.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = address(to_);
      // When the peer cannot be reached the client is simply disconnected, and the relay goes on
      // accepting others.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Both descriptors now belong to pump(), which closes them when it ends. One thread per
      // connection lets a long download and another request run side by side.
      pipes_.emplace_back([this, client, server] { pump(client, server); });
    }
  }
  void pump(int a, int b) {
    char buffer[65536];
    while (!stop_) {
      // One thread serves both directions, so p[0] is the client side and p[1] the peer side
      // throughout.
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        // Hang-ups and errors are let through to read(), whose result of 0 or less then ends the
        // connection.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const auto n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed = true;
          break;
        }
        // A write may take less than it was given: of 65536 bytes read, if 40000 go out first, the
        // next round sends the remaining 25536 from offset 40000.
        for (ssize_t sent = 0; sent < n;) {
          const auto w = ::write(p[1 - i].fd, buffer + sent, static_cast<std::size_t>(n - sent));
          if (w <= 0) {
            closed = true;
            break;
          }
          sent += w;
        }
      }
      // The end of either side ends both; there is no half-closed state.
      if (closed) break;
    }
    ::close(a);
    ::close(b);
  }

  std::uint16_t to_;
  // -1 means that the port is not held.
  int listener_ = -1;
  // Atomic because the destructor sets it while the accept thread and the pump threads read it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> pipes_;
};

namespace {

// The secret key whose public half this build trusts for updates, if the
// test settings made it.
std::optional<fs::path> signing_key() {
  for (const auto& folder : {fs::path(ZORV_BUILD_DIR) / "test-update-key",
                             fs::path(ZORV_SOURCE_DIR) / "build" / "test-update-key"}) {
    // With an error code, a folder that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    if (!fs::exists(folder / "key.sec", ec)) continue;
    // A key pair left by other settings must not be used: the program under test would reject a
    // release signed with it.
    if (test::base64(test::read_file(folder / "key.pub")) == build::update_pubkey) return folder / "key.sec";
  }
  return std::nullopt;
}

// The loopback port of the build's update endpoint, when it has one.
std::optional<std::uint16_t> endpoint_port() {
  std::smatch m;
  // The match results point into this string, so it has to outlive them.
  const std::string endpoint = build::update_endpoint;
  if (!std::regex_search(endpoint, m, std::regex("^https://127\\.0\\.0\\.1:([0-9]+)/"))) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

// Builds the program once more, reporting version 0.1.5, with this build's settings.
std::expected<fs::path, std::string> build_release() {
  // The folder is fixed and kept, so later test runs rebuild only what changed.
  const fs::path dir = fs::path(ZORV_BUILD_DIR) / "update-release-0.1.5";
  // Single quotes keep spaces and dollar signs literal for the shell; this holds for values that
  // contain no single quote themselves.
  const auto quote = [](const std::string& s) { return "'" + s + "'"; };
  std::string configure = "cmake -S " + quote(ZORV_SOURCE_DIR) + " -B " + quote(dir.string()) +
                          " -G Ninja -DCMAKE_BUILD_TYPE=" + ZORV_TEST_BUILD_TYPE +
                          " -DZORV_TESTS=OFF -DZORV_BENCH=OFF -DZORV_AUTOMATION=ON -DZORV_VERSION_OVERRIDE=" +
                          release_version + " -DZORV_UPDATE_PUBKEY=" + quote(build::update_pubkey) +
                          " -DZORV_UPDATE_ENDPOINT=" + quote(build::update_endpoint) +
                          " -DZORV_TLS_CA_BUNDLE=" + quote(build::tls_ca_bundle);
  const fs::path log = fs::path(ZORV_BUILD_DIR) / "update-release-0.1.5.log";
  // Appending keeps the configure output when the build step writes to the same log.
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
  // The script wraps the page's callback hook and passes on reports for other ids, so the page's
  // own calls keep working. Undefined becomes null and an Error becomes text, since neither
  // survives JSON as it is. The 180 s here exceed the 120000 ms given to the download, so a slow
  // download can fail with its own error first.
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

}  // namespace

std::string check_path(std::string_view version) {
  return "/api/v1/updates/assistant/linux/x86_64/" + std::string(version);
}

const SignedRelease& signed_release() {
  // A static local runs the lambda once, on first use. An early return leaves either skip or
  // failure filled, which callers must check before using the bytes.
  static const SignedRelease made = [] {
    SignedRelease r;
    const auto key = signing_key();
    const auto port = endpoint_port();
    // Tested before the build, so that a setup without a key is skipped without compiling
    // anything.
    if (!key || !port) {
      r.skip = "this build has no test update key or loopback update endpoint (scripts/test-settings.sh)";
      return r;
    }
    r.port = *port;
    const auto built = build_release();
    if (!built) {
      r.failure = built.error();
      return r;
    }
    r.bytes = test::read_file(*built);
    test::TempDir signing;
    const auto file = signing / "zorv-assistant";
    test::write_file(file, r.bytes);
    const auto signer = test::MinisignKey::existing(key->parent_path() / "key.pub", *key);
    // This text is covered by the signature and spells out the file name and version, so it must
    // change together with release_version.
    r.signature = signer.sign(file, "timestamp:1797400000\tfile:zorv-assistant\tversion:0.1.5");
    return r;
  }();
  return made;
}

ReleaseServer::ReleaseServer(const SignedRelease& release) {
  relay_ = std::make_unique<Relay>(release.port, peer_.port());
  // The file's URL names the relay's port, not the peer's, so the download takes the same way as
  // the check.
  const std::string origin = "https://127.0.0.1:" + std::to_string(release.port);
  const json offer = {{"version", release_version},
                      {"notes", "新版本"},
                      {"pub_date", "2026-12-16T08:00:00Z"},
                      {"url", origin + release_file_path},
                      {"signature", test::base64(release.signature)}};
  // The offer and the bytes are captured by value, so the handler does not depend on the caller's
  // release object staying alive.
  peer_.set_handler([offer, bytes = release.bytes](const test::PeerRequest& request) {
    if (request.path() == release_file_path) return test::PeerResponse::ok(bytes);
    if (request.path() == check_path(build::version)) return test::PeerResponse::ok(offer.dump());
    return test::PeerResponse::ok("", 204);  // the new version asks too: nothing newer
  });
}

// Defined here because unique_ptr needs the complete Relay to delete it. Members are destroyed in
// reverse order, so the relay's threads are joined before the peer goes away.
ReleaseServer::~ReleaseServer() = default;

bool ReleaseServer::listening() const { return relay_->listening(); }

std::vector<test::PeerRequest> ReleaseServer::requests_to(const std::string& path) const {
  std::vector<test::PeerRequest> out;
  for (auto& request : peer_.requests()) {
    if (request.path() == path) out.push_back(request);
  }
  return out;
}

std::size_t journal_count(const RunDirs& dirs, const std::string& operation) {
  std::size_t n = 0;
  // The default lets an entry without an operation count as no match instead of throwing; a true
  // comparison adds 1.
  for (const auto& e : dirs.journal()) n += e.value("operation", "") == operation;
  return n;
}

// A failed ASSERT returns from this function only, so a caller has to test HasFatalFailure()
// before it goes on to the restart.
void check_download_lock_install(Session& session, const ReleaseServer& server, const std::string& release,
                                 const fs::path& program) {
  // Check.
  const json headers = json::array({json::array({"X-Installation-ID", "window-test-installation"}),
                                    json::array({"Accept-Language", "zh-CN"})});
  const auto checked = session.invoke("updater:check", {{"headers", headers}, {"timeout", 15000}});
  ASSERT_TRUE(checked.ok) << checked.value;
  ASSERT_TRUE(checked.value.is_object()) << checked.value;
  EXPECT_EQ(checked.value["version"], release_version);
  EXPECT_EQ(checked.value["current_version"], build::version);
  EXPECT_EQ(checked.value["body"], "新版本");
  // This id ties the later download and install to the release that this check found.
  const auto rid = checked.value["rid"].get<std::uint32_t>();

  // Download, with progress.
  const auto downloaded = download_in_page(session, rid);
  ASSERT_TRUE(downloaded.value("ok", false)) << downloaded;
  const auto& events = downloaded["events"];
  // Three is the least possible for a file with content: started, one chunk, finished.
  ASSERT_GE(events.size(), 3u) << events;
  EXPECT_EQ(events.front(), (json{{"event", "started"}, {"content_length", release.size()}}));
  EXPECT_EQ(events.back(), (json{{"event", "finished"}}));
  std::uint64_t received = 0;
  // The started and finished events have no chunk_length and add 0, so chunks of 16384, 16384 and
  // 7232 must match a file of 40000 bytes.
  for (const auto& e : events) received += e.value("chunk_length", std::uint64_t{0});
  EXPECT_EQ(received, release.size());
  const auto downloads = server.requests_to(release_file_path);
  ASSERT_EQ(downloads.size(), 1u);
  // The header was handed over with the check alone; finding it here shows that the download
  // carries it on.
  EXPECT_EQ(downloads[0].header("X-Installation-ID"), "window-test-installation");

  // The lock: from now on a device action is refused with `busy`.
  const auto locked = session.invoke("lock_for_update");
  ASSERT_TRUE(locked.ok) << locked.value;
  const auto refused = session.invoke("device_action", {{"request", {{"action", "devices"}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.value("code", ""), "busy") << refused.value;

  // Install: the program file is now the new program.
  const auto installed = session.invoke("updater:install", {{"rid", rid}}, 120s);
  ASSERT_TRUE(installed.ok) << installed.value;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole program files.
  EXPECT_TRUE(test::read_file(program) == release);
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
}

// Returning says nothing about success, as even a refusal is dropped; the caller has to look for
// the restart in the journal.
void request_restart(Session& session) {
  try {
    (void)session.invoke("process:restart", json::object(), 10s);
  } catch (const std::exception&) {
    // The answer need not outlive the page that asked.
  }
}

void expect_back_as_new_version(const RunDirs& dirs, const ReleaseServer& server, pid_t pid, const fs::path& program,
                                const std::string& release, const std::string& inspector,
                                std::unique_ptr<Session>* attached) {
  // The first launch wrote one app_start and the restart adds the second, so `dirs` must not carry
  // entries from an earlier run.
  ASSERT_TRUE(eventually([&] { return journal_count(dirs, "app_start") >= 2; }, 60s))
      << "the program did not start again";
  EXPECT_EQ(journal_count(dirs, "app_exit"), 1u);
  std::error_code ec;
  // An unchanged pid with this link shows that the process replaced its own image. If it still ran
  // an unlinked old file, Linux would append " (deleted)" to the path. A vanished process gives an
  // empty path and a failed comparison, not an exception.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec), program);
  EXPECT_TRUE(test::read_file(program) == release);

  // The address has to be read from the process's environment before the restart; without it there
  // is nothing to attach to.
  ASSERT_FALSE(inspector.empty());
  LaunchOptions attach;
  attach.attach_to = inspector;
  auto again = Session::launch(dirs, attach);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ((*again)->invoke("app:version").value, release_version);
  EXPECT_EQ((*again)->program_pid(), pid);
  // The new version's own check finds nothing newer.
  EXPECT_TRUE(eventually([&] { return !server.requests_to(check_path(release_version)).empty(); }, 30s));
  // Reached only when the assertions that return early have passed; before that, *attached is left
  // as it was.
  if (attached != nullptr) *attached = std::move(*again);
}

}  // namespace zorv::window_test
