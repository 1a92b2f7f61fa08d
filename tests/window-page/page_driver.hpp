// Driving the page in the real window as a user would: elements found by
// their data-testid, clicked and typed into through WebDriver, and waits that
// poll inside the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "window/harness.hpp"

namespace zorv::page_test {

using nlohmann::json;
using namespace std::chrono_literals;

// `[data-testid="name"]`, optionally followed by more of a selector.
inline std::string tid(const std::string& name, const std::string& more = "") {
  return "[data-testid=\"" + name + "\"]" + more;
}

class PageDriver {
 public:
  explicit PageDriver(window_test::Session& session) : s_(session) {}

  window_test::Session& session() { return s_; }

  // The WebDriver element id of the first element matching `css`.
  std::string element(const std::string& css) {
    auto r = s_.webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!r) throw std::runtime_error("no element " + css + ": " + r.error());
    if (!r->is_object() || r->empty()) throw std::runtime_error("no element " + css);
    return r->begin().value().get<std::string>();
  }

  void click(const std::string& css) {
    wait_until("(() => { const e = document.querySelector(" + quote(css) + "); return !!e && !e.disabled; })()",
               10s, "enabled " + css);
    auto r = s_.webdriver("POST", "/element/" + element(css) + "/click", json::object());
    if (!r) throw std::runtime_error("click " + css + ": " + r.error());
  }

  void type(const std::string& css, const std::string& text) {
    auto r = s_.webdriver("POST", "/element/" + element(css) + "/value", {{"text", text}});
    if (!r) throw std::runtime_error("type into " + css + ": " + r.error());
  }

  // The element's visible text, trimmed; null when there is no such element.
  json text(const std::string& css) {
    return s_.execute("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;",
                      json::array({css}));
  }

  int count(const std::string& css) {
    return s_.execute("return document.querySelectorAll(arguments[0]).length;", json::array({css})).get<int>();
  }

  // Polls `expression` in the page every 50 ms until it is truthy; returns
  // its last value. Throws after `timeout` naming `what` and that value.
  json wait_until(const std::string& expression, std::chrono::milliseconds timeout, const std::string& what) {
    const json r = s_.execute_async(
        "const done = arguments[arguments.length - 1];"
        "const until = Date.now() + arguments[0];"
        "const probe = () => { try { return (" + expression + "); } catch (e) { return 'error: ' + e; } };"
        "const tick = () => { const v = probe();"
        "  if (v) return done({ok: true, value: v});"
        "  if (Date.now() > until) return done({ok: false, value: v === undefined ? null : v});"
        "  setTimeout(tick, 50); };"
        "tick();",
        json::array({timeout.count()}), timeout + 10s);
    if (!r.value("ok", false)) {
      throw std::runtime_error("timed out waiting for " + what + " (last: " + r.value("value", json()).dump() + ")");
    }
    return r["value"];
  }

  // Waits until the element's trimmed text equals `want`.
  void wait_text(const std::string& css, const std::string& want, std::chrono::milliseconds timeout = 15s) {
    wait_until("(() => { const e = document.querySelector(" + quote(css) + "); return e && e.innerText.trim() === " +
                   quote(want) + "; })()",
               timeout, css + " reading " + quote(want) + " (now " + text(css).dump() + ")");
  }

  void wait_for(const std::string& css, std::chrono::milliseconds timeout = 15s) {
    wait_until("document.querySelector(" + quote(css) + ") !== null", timeout, css);
  }

  // Lines of the page's visible text that hold a CJK character, apart from "中文".
  json cjk_lines() {
    return s_.execute(
        "return document.body.innerText.split('\\n').map(l => l.trim())"
        ".filter(l => /[\\u3000-\\u30ff\\u3400-\\u9fff\\uff00-\\uffef]/.test(l.replaceAll('中文', '')));");
  }

  static std::string quote(const std::string& text) { return json(text).dump(); }

 private:
  window_test::Session& s_;
};

}  // namespace zorv::page_test
