// The page's edges in the real window, with the simulated phone: page code
// that wraps what the bridge uses never sees the run key, a lone UTF-16
// surrogate in an argument still gets an answer, the window stays on the
// program's own page whatever the page asks for, and after a reload the
// answer of a call the earlier load made is not delivered into the new one;
// Back leaves no call pending for good, the bridge cannot be broken from the
// page, and no address of the program's own is a dead end.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "build_settings.hpp"
#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "window/harness.hpp"

namespace zorv::window_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loopback web server that the page must never reach: it counts requests
// and answers each with a small page of its own.
class ForeignSite {
 public:
  ForeignSite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_.load(); }
  std::string seen() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& r : seen_) out += r.substr(0, r.find("\r\n")) + "\n";
    return out;
  }

 private:
  void serve() {
    // WebKit may open a connection to where a navigation goes while it asks
    // whether to go; only a request sent over a connection counts.
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      if ((fds[0].revents & POLLIN) != 0) {
        if (const int client = ::accept(fd_, nullptr, nullptr); client >= 0) clients.push_back(client);
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int client = fds[i].fd;
        char buffer[4096];
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n > 0) {
          ++requests_;
          {
            std::lock_guard lock(mutex_);
            seen_.emplace_back(buffer, static_cast<std::size_t>(n));
          }
          const std::string body = "<!doctype html><title>foreign</title><p id=foreign>foreign page</p>";
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
          (void)::write(client, reply.data(), reply.size());
        }
        ::close(client);
        std::erase(clients, client);
      }
    }
    for (int c : clients) ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

using test::eventually;

std::vector<std::string> operations(const RunDirs& dirs) {
  std::vector<std::string> out;
  for (const auto& e : dirs.journal()) out.push_back(e.value("operation", "") + "/" + e.value("result", ""));
  return out;
}

// The sample phone's state in the run's folder, with every `command` taking
// `delay_ms` before it answers.
std::filesystem::path slow_sample_phone(const RunDirs& dirs, const std::string& command, int delay_ms) {
  json phone = json::parse(std::ifstream(std::filesystem::path(ZORV_SOURCE_DIR) / "tests/fakeadb/sample-phone.json"));
  phone["faults"] = json::array({{{"when", {command}}, {"delay_ms", delay_ms}}});
  const auto state = dirs.root / "phone.json";
  std::ofstream(state) << phone.dump();
  return state;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(PageEdges, OwnPageOnlyEveryCallSettlesAndAnswersReachOnlyTheirLoad) {
  RunDirs dirs;
  const auto program = build_dir() / "sample-phone" / "zorv-assistant";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
  dirs.program = program;
  // The phone takes its time to pair, so that a pairing outlives a reload.
  const auto state = slow_sample_phone(dirs, "pair", 3000);

  ForeignSite site;
  // The crash-report service holds the one report that the earlier load of
  // the page sends, so that its answer comes only once the new load runs;
  // every other report finds the connection closed.
  const std::string dsn = build::feedback_dsn;
  if (build::feedback_port == 0 || dsn.find("@127.0.0.1") == std::string::npos) {
    GTEST_SKIP() << "this build's crash-report endpoint is not on loopback (scripts/test-settings.sh)";
  }
  test::HttpsPeer service(static_cast<std::uint16_t>(build::feedback_port));
  std::mutex receipt_mutex;
  std::string earlier_receipt;  // the event id the held report is confirmed with
  service.set_handler([&](const test::PeerRequest& request) {
    if (request.body.find("asked by the earlier load") == std::string::npos) {
      test::PeerResponse closed;
      closed.mode = test::PeerResponse::Mode::hang_up;
      return closed;
    }
    const auto header = json::parse(request.body.substr(0, request.body.find('\n')), nullptr, false);
    const std::string id = header.is_object() ? header.value("event_id", "") : "";
    {
      std::lock_guard lock(receipt_mutex);
      earlier_receipt = id;
    }
    auto held = test::PeerResponse::ok(json{{"id", id}}.dump());
    held.hold = true;
    return held;
  });
  auto launched = Session::launch(dirs, simulated_phone_options(state));
  ASSERT_TRUE(launched) << launched.error();
  Session& s = **launched;

  // Page code that wraps what the bridge might use before it calls invoke
  // sees the arguments at most, never the run key (64 hex digits).
  const json wrapped = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const seen = [];
    const note = v => { try { seen.push(typeof v === 'string' ? v : JSON.stringify(v)); } catch (e) {} };
    const port = window.webkit.messageHandlers.zorv;
    const saved = {stringify: JSON.stringify, String: window.String, set: Map.prototype.set,
                   get: Map.prototype.get, post: port.postMessage, replace: String.prototype.replace};
    let posted = 0;
    JSON.stringify = function (...a) { const r = saved.stringify.apply(JSON, a); seen.push(r); return r; };
    window.String = function (v) { note(v); return saved.String(v); };
    Map.prototype.set = function (k, v) { note(k); return saved.set.call(this, k, v); };
    Map.prototype.get = function (k) { note(k); return saved.get.call(this, k); };
    String.prototype.replace = function (...a) { seen.push(String(this)); return saved.replace.apply(this, a); };
    try { port.postMessage = function (m) { posted++; seen.push(m); return saved.post.call(port, m); }; } catch (e) {}
    const restore = () => {
      JSON.stringify = saved.stringify; window.String = saved.String; Map.prototype.set = saved.set;
      Map.prototype.get = saved.get; String.prototype.replace = saved.replace;
      try { port.postMessage = saved.post; } catch (e) {}
    };
    window.__ZORV_IPC__.invoke('report_ui_event', {event: 'help_open', text: 'visible to the page'}).then(
      v => { restore(); done({ok: true, posted, seen}); },
      e => { restore(); done({ok: false, posted, seen, error: String(e)}); });
  )JS");
  ASSERT_TRUE(wrapped.value("ok", false)) << wrapped;
  EXPECT_EQ(wrapped.value("posted", -1), 0) << "the bridge used the page's postMessage";
  for (const auto& v : wrapped["seen"]) {
    const std::string text = v.is_string() ? v.get<std::string>() : v.dump();
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{64}"))) << "the page saw the key in " << text;
  }

  // A lone surrogate in an argument: both calls settle, and the program read
  // them (the report is journalled; the feedback fails only because the
  // crash-report service closes the connection).
  const json lone = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const ipc = window.__ZORV_IPC__;
    const settle = p => p.then(v => ({ok: true, value: v === undefined ? null : v}), e => ({ok: false, value: e}));
    Promise.all([
      settle(ipc.invoke('report_ui_event', {event: 'app_active', note: '\ud800'})),
      settle(ipc.invoke('submit_feedback', {request: {request_key: '7d3f6c1e-2b4a-4c8e-9f1a-3e5b7c9d1f2a',
        description: 'hello \udc00 world', contact: '', logs: []}})),
    ]).then(done);
  )JS",
                                   json::array(), 60s);
  ASSERT_TRUE(lone.is_array() && lone.size() == 2) << lone;
  EXPECT_TRUE(lone[0].value("ok", false)) << lone[0];
  ASSERT_TRUE(lone[1]["value"].is_string()) << lone[1];
  EXPECT_EQ(lone[1]["value"].get<std::string>().find("invalid args"), std::string::npos) << lone[1];
  EXPECT_TRUE(eventually([&] { return has(operations(dirs), "app_active/success"); }, 15s)) << json(operations(dirs));

  // Every way of leaving the page is refused, and the page stays as it was.
  const json stayed = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const foreign = arguments[0];
    window.__stayed = 'same document';
    const link = document.createElement('a');
    link.href = foreign + '?link';
    link.textContent = 'away';
    document.body.appendChild(link);
    link.click();
    const blank = document.createElement('a');
    blank.href = foreign + '?blank';
    blank.target = '_blank';
    document.body.appendChild(blank);
    blank.click();
    const opened = window.open(foreign + '?open');
    const form = document.createElement('form');
    form.action = foreign + '?form';
    form.method = 'get';
    document.body.appendChild(form);
    form.submit();
    location.href = foreign + '?script';
    setTimeout(() => done({opened: opened === null ? null : 'a window'}), 1500);
  )JS",
                                     json::array({site.url("/x.html")}));
  EXPECT_TRUE(stayed.contains("opened") && stayed["opened"].is_null()) << stayed;
  std::this_thread::sleep_for(500ms);
  const json after = s.execute("return {href: location.href, marker: window.__stayed || null};");
  EXPECT_EQ(after.value("href", ""), "zorv://localhost/index.html") << after;
  EXPECT_EQ(after["marker"], "same document") << after;
  EXPECT_EQ(site.requests(), 0) << "the window fetched the foreign page:\n" << site.seen();
  EXPECT_TRUE(s.invoke("supports_auto_update").ok);

  // A pairing started by this load is still running when the page reloads:
  // the reload abandons it, so its adb child is stopped, its answer reaches
  // nobody and it leaves no entry. A feedback report of this load is held by
  // its service until the new load runs: its answer then must not reach it.
  s.execute(R"JS(
    window.__ZORV_IPC__.invoke('submit_feedback', {request: {request_key: '5b2e8f0c-6d1a-4e3b-9c7f-2a4d6e8f0b1c',
        description: 'asked by the earlier load', contact: '', logs: []}});
    window.__ZORV_IPC__.invoke('device_action',
        {request: {action: 'pair', address: '192.168.1.31:37215', code: '123456'}});
    setTimeout(() => location.reload(), 200);
    return null;
  )JS");
  ASSERT_TRUE(eventually([&] {
    try {
      // The bridge cannot be wrapped; what settles a call of this load with
      // an object is seen where the promise asks the object for `then`.
      const json r = s.execute(
          "if (!window.__ZORV_IPC__ || window.__stayed) return false;"
          "if (!window.__replies) {"
          "  window.__replies = [];"
          "  Object.defineProperty(Object.prototype, 'then', {configurable: true, get() {"
          "    try { window.__replies.push({value: JSON.parse(JSON.stringify(this))}); } catch (e) {}"
          "    return undefined;"
          "  }});"
          "}"
          "return true;");
      return r == true;
    } catch (const std::exception&) {
      return false;  // the page is between loads
    }
  }, 15s)) << "the page did not come back after the reload";
  EXPECT_TRUE(s.invoke("supports_auto_update").ok);
  // The earlier load's report is answered now, into the new load.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(receipt_mutex);
    return !earlier_receipt.empty();
  }, 15s)) << "the earlier load's report did not reach its service";
  service.release();
  // The stopped pairing let go of the operation permit long before the
  // phone would have answered it.
  const auto devices = s.invoke("device_action", {{"request", {{"action", "devices"}}}});
  EXPECT_TRUE(devices.ok) << devices.value;
  std::this_thread::sleep_for(3500ms);
  EXPECT_FALSE(has(operations(dirs), "pair/success")) << json(operations(dirs));
  EXPECT_TRUE(has(operations(dirs), "devices/success")) << json(operations(dirs));
  const json replies = s.execute("return window.__replies;");
  ASSERT_TRUE(replies.is_array()) << replies;
  ASSERT_FALSE(replies.empty()) << "the new load's own answers were not seen";
  for (const auto& r : replies) {
    EXPECT_FALSE(r["value"].is_object() && r["value"].contains("paired")) << "the earlier load's answer came in: " << r;
    EXPECT_FALSE(r["value"].is_object() && r["value"].value("id", "") == earlier_receipt)
        << "the earlier load's feedback answer came in: " << r;
  }
  EXPECT_EQ(s.execute("return location.href;"), "zorv://localhost/index.html");
  EXPECT_EQ(site.requests(), 0) << site.seen();

  s.close_window();
  EXPECT_TRUE(s.wait_for_exit());
}

// The `adb devices` calls the simulated phone saw, by its monotonic clock.
std::vector<double> devices_calls(const std::filesystem::path& state) {
  std::vector<double> out;
  std::ifstream log(state.string() + ".log");
  for (std::string line; std::getline(log, line);) {
    const auto call = json::parse(line, nullptr, false);
    if (!call.is_object() || !call.contains("args")) continue;
    const auto& args = call["args"];
    if (std::find(args.begin(), args.end(), "devices") != args.end()) out.push_back(call.value("t_ms", 0.0));
  }
  return out;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `script` until it returns true (the page may be between loads).
bool page_shows(Session& s, const std::string& script, std::chrono::milliseconds limit = 15s) {
  return eventually([&] {
    try {
      return s.execute(script) == true;
    } catch (const std::exception&) {
      return false;
    }
  }, limit);
}

TEST(PageEdges, BackSettlesTheCallsTheBridgeHoldsAndNoOwnAddressIsADeadEnd) {
  RunDirs dirs;
  const auto program = build_dir() / "sample-phone" / "zorv-assistant";
  if (!std::filesystem::exists(program)) GTEST_SKIP() << "no " << program;
  dirs.program = program;
  // Every device list takes four seconds, so that a navigation leaves one in
  // flight.
  const auto state = slow_sample_phone(dirs, "devices", 4000);
  auto launched = Session::launch(dirs, simulated_phone_options(state));
  ASSERT_TRUE(launched) << launched.error();
  Session& s = **launched;
  const std::string shown = "return !!window.__ZORV_IPC__ && document.querySelector('#app > *') !== null && ";

  // Back to a page left while its connection poll and a call of its own
  // were in flight: the page shown again has no call pending for good, and
  // its poll runs again.
  const auto before = devices_calls(state).size();
  ASSERT_TRUE(eventually([&] { return devices_calls(state).size() > before; }, 15s)) << "the page does not poll";
  s.execute(R"JS(
    window.__left = 'the first document';
    window.__call = 'pending';
    window.__ZORV_IPC__.invoke('device_action', {request: {action: 'connection_status'}})
        .then(() => { window.__call = 'resolved'; }, () => { window.__call = 'rejected'; });
    location.href = 'zorv://localhost/index.html?b=1';
    return null;
  )JS");
  ASSERT_TRUE(page_shows(s, shown + "location.search === '?b=1';")) << "the navigation did not happen";
  const double back_ms = now_ms();
  s.execute("history.back(); return null;");
  ASSERT_TRUE(page_shows(s, shown + "location.search === '';")) << "Back did not bring the page back";
  EXPECT_TRUE(eventually([&] { return s.execute("return window.__call || null;") != "pending"; }, 1500ms))
      << "a call the page made before it was left is still pending in the page shown again";
  EXPECT_TRUE(eventually([&] {
    const auto calls = devices_calls(state);
    return std::any_of(calls.begin(), calls.end(), [&](double t) { return t > back_ms; });
  }, 30s)) << "the page's poll did not run again after Back (at " << back_ms << " ms): device lists at "
           << json(devices_calls(state)) << " ms";

  // The bridge cannot be broken from the page: after every attempt, a call
  // still settles.
  const json tampered = s.execute_async(R"JS(
    const done = arguments[arguments.length - 1];
    const ipc = window.__ZORV_IPC__;
    const attempt = f => { try { f(); } catch (e) {} };
    attempt(() => { ipc.__reply = function () {}; });
    attempt(() => { delete ipc.__reply; });
    attempt(() => { Object.defineProperty(ipc, '__reply', {value: function () {}}); });
    attempt(() => { ipc.invoke = () => new Promise(() => {}); });
    attempt(() => { delete ipc.invoke; });
    attempt(() => { window.__ZORV_IPC__ = {invoke: () => new Promise(() => {})}; });
    const frozen = Object.isFrozen(ipc) && Object.isFrozen(ipc.invoke) && Object.isFrozen(ipc.__reply);
    let call;
    try {
      call = window.__ZORV_IPC__.invoke('supports_auto_update', {});
    } catch (e) {
      done({frozen, settled: String(e)});
      return;
    }
    const timer = setTimeout(() => done({frozen, settled: false}), 5000);
    call.then(() => { clearTimeout(timer); done({frozen, settled: true}); },
              () => { clearTimeout(timer); done({frozen, settled: true}); });
  )JS");
  EXPECT_EQ(tampered, json({{"frozen", true}, {"settled", true}}));

  // An own address that is none of the page's files is refused like a
  // foreign one: the document stays.
  s.execute(R"JS(
    window.__stayed = 'same document';
    location.href = 'zorv://localhost/nonexistent.html';
    setTimeout(() => { location.href = '/no/such/path'; }, 300);
    return null;
  )JS");
  std::this_thread::sleep_for(1500ms);
  const json stayed = s.execute("return {href: location.href, marker: window.__stayed || null};");
  EXPECT_EQ(stayed, json({{"href", "zorv://localhost/index.html"}, {"marker", "same document"}}));

  // The page writes such an address into the history and is reloaded: the
  // window shows the page, with its bridge, not a dead end.
  s.execute("history.pushState({}, '', '/no/such/path'); setTimeout(() => location.reload(), 100); return null;");
  EXPECT_TRUE(page_shows(s, shown + "!window.__stayed;")) << s.execute("return document.body.innerText;");
  EXPECT_EQ(s.execute("return location.pathname;"), "/index.html");
  EXPECT_TRUE(s.invoke("supports_auto_update").ok);

  s.close_window();
  EXPECT_TRUE(s.wait_for_exit());
}

}  // namespace
}  // namespace zorv::window_test
