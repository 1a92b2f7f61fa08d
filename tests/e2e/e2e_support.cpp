#include "e2e/e2e_support.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "build_settings.hpp"
#include "support/fake_phone.hpp"
#include "updater/minisign_tool.hpp"

namespace zorv::e2e {

namespace fs = std::filesystem;

std::string tid(const std::string& name, const std::string& more) {
  return "[data-testid=\"" + name + "\"]" + more;
}

std::string quote(const std::string& text) { return json(text).dump(); }

namespace {

std::string element_id(window_test::Session& s, const std::string& css) {
  auto r = s.webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!r) throw std::runtime_error("no element " + css + ": " + r.error());
  if (!r->is_object() || r->empty()) throw std::runtime_error("no element " + css);
  return r->begin().value().get<std::string>();
}

// The first match of `css` as a script expression.
std::string query(const std::string& css) { return "document.querySelector(" + quote(css) + ")"; }

}  // namespace

void Page::click(const std::string& css, std::chrono::milliseconds timeout) {
  wait_enabled(css, timeout);
  // As a user scrolls a long dialog or list to reach a button.
  (void)s_->execute("document.querySelector(arguments[0]).scrollIntoView({block: 'center', inline: 'nearest'});"
                    "return null;",
                    json::array({css}));
  auto r = s_->webdriver("POST", "/element/" + element_id(*s_, css) + "/click", json::object());
  if (!r) throw std::runtime_error("click " + css + ": " + r.error());
}

void Page::type(const std::string& css, const std::string& text) {
  wait_enabled(css);
  auto r = s_->webdriver("POST", "/element/" + element_id(*s_, css) + "/value", {{"text", text}});
  if (!r) throw std::runtime_error("type into " + css + ": " + r.error());
}

json Page::text(const std::string& css) {
  return s_->execute("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;",
                     json::array({css}));
}

bool Page::exists(const std::string& css) {
  return s_->execute("return document.querySelector(arguments[0]) !== null;", json::array({css})).get<bool>();
}

bool Page::enabled(const std::string& css) {
  return s_->execute("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", json::array({css}))
      .get<bool>();
}

json Page::wait_until(const std::string& expression, std::chrono::milliseconds timeout, const std::string& what) {
  const json r = s_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "const until = Date.now() + arguments[0];"
      "const probe = () => { try { return (" +
          expression +
          "); } catch (e) { return 'error: ' + e; } };"
          "const tick = () => { const v = probe();"
          "  if (v) return done({ok: true, value: v});"
          "  if (Date.now() > until) return done({ok: false, value: v === undefined ? null : v});"
          "  setTimeout(tick, 50); };"
          "tick();",
      json::array({timeout.count()}), timeout + 15s);
  if (!r.value("ok", false)) {
    throw std::runtime_error("timed out waiting for " + what + " (last: " + r.value("value", json()).dump() + ")");
  }
  return r["value"];
}

void Page::wait_for(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until(query(css) + " !== null", timeout, css);
}

void Page::wait_gone(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until(query(css) + " === null", timeout, "no " + css);
}

void Page::wait_text(const std::string& css, const std::string& want, std::chrono::milliseconds timeout) {
  try {
    wait_until("(() => { const e = " + query(css) + "; return !!e && e.innerText.trim() === " + quote(want) + "; })()",
               timeout, css);
  } catch (const std::exception&) {
    throw std::runtime_error("timed out waiting for " + css + " to read " + quote(want) + "; it reads " +
                             text(css).dump());
  }
}

void Page::wait_enabled(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until("(() => { const e = " + query(css) +
                 "; return !!e && !e.disabled && e.getClientRects().length > 0 && !e.closest('[inert]'); })()",
             timeout, "enabled " + css);
}

void Page::wait_idle(std::chrono::milliseconds timeout) {
  wait_until("document.querySelector('[aria-busy=\"true\"]') === null", timeout, "the page to be idle");
}

bool Page::dialog_open(const std::string& testid) {
  return s_->execute("const d = document.querySelector(arguments[0]); return !!d && d.open;", json::array({tid(testid)}))
      .get<bool>();
}

void Page::wait_dialog(const std::string& testid, bool open, std::chrono::milliseconds timeout) {
  wait_until(std::string(open ? "" : "!") + "(" + query(tid(testid)) + " || {}).open", timeout,
             testid + (open ? " open" : " closed"));
}

void Page::choose_language(const std::string& language) {
  click(tid("language-" + language));
  wait_until("document.documentElement.lang === " + quote(language == "en" ? "en" : "zh-CN"), 10s,
             "the page in " + language);
  // Two frames, so that the screen shows the new texts.
  (void)s_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));");
}

fs::path Page::screenshot(const std::string& name, const std::string& language) {
  const std::string stem = "e2e-" + name + "-" + language;
  const fs::path taken = s_->screenshot(stem);
  const fs::path dir = window_test::build_dir() / "screenshots";
  fs::create_directories(dir);
  const fs::path dest = dir / (stem + ".png");
  std::error_code ec;
  fs::rename(taken, dest, ec);
  if (ec) {
    fs::copy_file(taken, dest, fs::copy_options::overwrite_existing);
    fs::remove(taken, ec);
  }
  return dest;
}

void Page::screenshots(const std::string& name, const std::function<void()>& open,
                       const std::function<void()>& close) {
  for (const std::string language : {"zh", "en"}) {
    if (language == "en") choose_language("en");
    if (open) open();
    screenshot(name, language);
    if (close) close();
  }
  choose_language("zh");
}

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

ProgramCopy::ProgramCopy(const json& phone_state, const fs::path& from) {
  const fs::path app = dir / "app";
  fs::create_directories(app / "platform-tools");
  program = app / "zorv-assistant";
  fs::copy_file(from, program);
  fs::copy_file(test::fake_adb_path(), app / "platform-tools" / "adb");
  state_path = dir / "phone.json";
  test::write_file(state_path, phone_state.dump(2));
}

json ProgramCopy::phone() const { return json::parse(test::read_file(state_path)); }

json sample_phones() { return json::parse(test::read_file(ZORV_FAKE_PHONE_SAMPLE)); }

window_test::LaunchOptions launch_options(const ProgramCopy& copy) {
  window_test::LaunchOptions options;
  options.env["ZORV_FAKE_ADB_STATE"] = copy.state_path.string();
  options.env["LANGUAGE"] = "zh_CN";
  options.env["LANG"] = "C.UTF-8";
  options.env["LC_ALL"] = std::nullopt;
  options.env["LC_MESSAGES"] = std::nullopt;
  return options;
}

namespace {

std::optional<std::uint16_t> loopback_port(const std::string& text, const std::regex& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

}  // namespace

std::optional<std::uint16_t> analytics_port() {
  return loopback_port(build::analytics_host, std::regex("^127\\.0\\.0\\.1:([0-9]+)$"));
}

std::optional<std::uint16_t> feedback_port() {
  const std::string dsn = build::feedback_dsn;
  if (build::feedback_port == 0 || dsn.find("@127.0.0.1") == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(build::feedback_port);
}

std::optional<std::uint16_t> update_port() {
  return loopback_port(build::update_endpoint, std::regex("^https://127\\.0\\.0\\.1:([0-9]+)/"));
}

const std::pair<json, std::string>* Envelope::item(const std::string& type) const {
  for (const auto& i : items) {
    if (i.first.value("type", "") == type) return &i;
  }
  return nullptr;
}

std::expected<Envelope, std::string> parse_envelope(const std::string& body) {
  Envelope out;
  std::size_t at = body.find('\n');
  if (at == std::string::npos) return std::unexpected(std::string("no header line"));
  out.header = json::parse(body.substr(0, at), nullptr, false);
  if (!out.header.is_object()) return std::unexpected(std::string("header is not an object"));
  ++at;
  while (at < body.size()) {
    const std::size_t end = body.find('\n', at);
    if (end == std::string::npos) return std::unexpected("item header without a line end at " + std::to_string(at));
    json header = json::parse(body.substr(at, end - at), nullptr, false);
    if (!header.is_object() || !header.contains("length") || !header["length"].is_number_unsigned()) {
      return std::unexpected("item header without a length: " + body.substr(at, end - at));
    }
    const auto length = header["length"].get<std::size_t>();
    if (end + 1 + length > body.size()) return std::unexpected(std::string("item shorter than its length"));
    out.items.emplace_back(std::move(header), body.substr(end + 1, length));
    at = end + 1 + length;
    if (at < body.size() && body[at] == '\n') ++at;
  }
  return out;
}

test::PeerResponse receipt_for(const test::PeerRequest& request) {
  auto envelope = parse_envelope(request.body);
  if (!envelope) return test::PeerResponse::ok("{}", 400);
  return test::PeerResponse::ok(json{{"id", envelope->header.value("event_id", "")}}.dump());
}

namespace {

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::expected<fs::path, std::string> build_program(const fs::path& dir, const std::vector<std::string>& cmake_args) {
  const fs::path log = dir.string() + ".log";
  const std::string redirect = " >>" + shell_quote(log.string()) + " 2>&1";
  std::string configure = "cmake -S " + shell_quote(ZORV_SOURCE_DIR) + " -B " + shell_quote(dir.string()) + " -G Ninja";
  for (const auto& a : cmake_args) configure += " " + shell_quote(a);
  if (std::system((configure + redirect).c_str()) != 0) return std::unexpected("configure failed, see " + log.string());
  if (std::system(("cmake --build " + shell_quote(dir.string()) + " --target zorv-assistant" + redirect).c_str()) != 0) {
    return std::unexpected("build failed, see " + log.string());
  }
  return dir / "zorv-assistant";
}

std::vector<std::string> loopback_settings() {
  return {
      std::string("-DZORV_TLS_CA_BUNDLE=") + build::tls_ca_bundle,
      std::string("-DZORV_ANALYTICS_HOST=") + build::analytics_host,
      std::string("-DZORV_ANALYTICS_MEASUREMENT_ID=") + build::analytics_measurement_id,
      std::string("-DZORV_ANALYTICS_API_SECRET=") + build::analytics_api_secret,
      std::string("-DZORV_FEEDBACK_DSN=") + build::feedback_dsn,
      "-DZORV_FEEDBACK_PORT=" + std::to_string(build::feedback_port),
      std::string("-DZORV_UPDATE_ENDPOINT=") + build::update_endpoint,
      std::string("-DZORV_UPDATE_PUBKEY=") + build::update_pubkey,
  };
}

std::optional<fs::path> update_signing_key() {
  for (const auto& folder : {window_test::build_dir() / "test-update-key", fs::path(ZORV_SOURCE_DIR) / "build" / "test-update-key"}) {
    std::error_code ec;
    if (!fs::exists(folder / "key.sec", ec)) continue;
    if (test::base64(test::read_file(folder / "key.pub")) == build::update_pubkey) return folder / "key.sec";
  }
  return std::nullopt;
}

std::vector<std::string> operations(const std::vector<json>& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) out.push_back(e.value("operation", ""));
  return out;
}

}  // namespace zorv::e2e
