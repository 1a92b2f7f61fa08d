/*
 * Drives the page through a Session, with scripts for reading and WebDriver element calls for
 * clicking and typing. Plain reads answer at once, while the waiting methods hand a JavaScript
 * expression to wait_until, which polls it inside the page and throws when the time is up. click
 * and type wait for an enabled element before they act and look it up afresh, so no element id is
 * kept between calls. Selectors and texts reach the page as script arguments or as quoted
 * literals.
 */
#include "window/page.hpp"

#include <stdexcept>

namespace zorv::window_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// `more` continues the selector: tid("list", " li") gives [data-testid="list"] li. `name` goes in
// unescaped, so it must hold no double quote.
std::string tid(const std::string& name, const std::string& more) {
  return "[data-testid=\"" + name + "\"]" + more;
}

// A JSON string is also a JavaScript string literal, so quotes and backslashes in `text` cannot
// end the literal early. dump() throws when `text` is not valid UTF-8.
std::string quote(const std::string& text) { return json(text).dump(); }

namespace {

std::string element_id(Session& s, const std::string& css) {
  auto r = s.webdriver("POST", "/element", {{"using", "css selector"}, {"value", css}});
  if (!r) throw std::runtime_error("no element " + css + ": " + r.error());
  if (!r->is_object() || r->empty()) throw std::runtime_error("no element " + css);
  // WebDriver answers with an object whose one member is the element reference; its key is a fixed
  // identifier, so the value is taken without naming it.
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
  // The id is fetched last, just before its use, because a reference goes stale when the page
  // replaces the element.
  auto r = s_->webdriver("POST", "/element/" + element_id(*s_, css) + "/click", json::object());
  if (!r) throw std::runtime_error("click " + css + ": " + r.error());
}

// WebDriver adds the keys to what a field already holds; it does not clear the field first.
void Page::type(const std::string& css, const std::string& text) {
  wait_enabled(css);
  auto r = s_->webdriver("POST", "/element/" + element_id(*s_, css) + "/value", {{"text", text}});
  if (!r) throw std::runtime_error("type into " + css + ": " + r.error());
}

// Special keys are sent as the code points WebDriver reserves for them, such as U+E007 for Enter,
// so they can travel as text. The element must be enabled, as for type.
void Page::press(const std::string& css, const std::string& key) { type(css, key); }

// null means that nothing matches, while an element without text gives "".
json Page::text(const std::string& css) {
  return s_->execute("const e = document.querySelector(arguments[0]); return e ? e.innerText.trim() : null;",
                     json::array({css}));
}

bool Page::exists(const std::string& css) {
  return s_->execute("return document.querySelector(arguments[0]) !== null;", json::array({css})).get<bool>();
}

// Looks only at presence and `disabled`; a hidden or inert element can pass here and still hold up
// wait_enabled.
bool Page::enabled(const std::string& css) {
  return s_->execute("const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", json::array({css}))
      .get<bool>();
}

int Page::count(const std::string& css) {
  return s_->execute("return document.querySelectorAll(arguments[0]).length;", json::array({css})).get<int>();
}

// The rendered lines that hold CJK punctuation, kana, ideographs or full-width forms. The word 中文
// is taken out before the test, so a line of just that word is not reported, but a line with other
// such characters is, and comes back whole.
json Page::cjk_lines() {
  return s_->execute(
      "return document.body.innerText.split('\\n').map(l => l.trim())"
      ".filter(l => /[\\u3000-\\u30ff\\u3400-\\u9fff\\uff00-\\uffef]/.test(l.replaceAll('中文', '')));");
}

// The first probe runs at once, so a zero timeout still tests once; later ones follow 50 ms apart.
// The result is the expression's own truthy value, which lets a caller wait for data and receive
// it in one step. The session gets 15 s more than the page (10 s becomes 25 s), so that the page's
// own answer with the last value arrives before the driver gives up.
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

// Presence in the document is enough here; wait_enabled also asks for a box on the page.
void Page::wait_for(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until(query(css) + " !== null", timeout, css);
}

void Page::wait_gone(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until(query(css) + " === null", timeout, "no " + css);
}

// The text must equal `want` exactly once trimmed. On failure the element is read again, so the
// message shows its text after the wait, or null when it is missing.
void Page::wait_text(const std::string& css, const std::string& want, std::chrono::milliseconds timeout) {
  try {
    wait_until("(() => { const e = " + query(css) + "; return !!e && e.innerText.trim() === " + quote(want) + "; })()",
               timeout, css);
  } catch (const std::exception&) {
    throw std::runtime_error("timed out waiting for " + css + " to read " + quote(want) + "; it reads " +
                             text(css).dump());
  }
}

// An element under display: none has no client rects, and closest() finds `inert` on the element
// itself or on an ancestor, so both keep the wait going.
void Page::wait_enabled(const std::string& css, std::chrono::milliseconds timeout) {
  wait_until("(() => { const e = " + query(css) +
                 "; return !!e && !e.disabled && e.getClientRects().length > 0 && !e.closest('[inert]'); })()",
             timeout, "enabled " + css);
}

// A page that has not yet become busy passes at once, so the work to wait for must already have
// set aria-busy.
void Page::wait_idle(std::chrono::milliseconds timeout) {
  wait_until("document.querySelector('[aria-busy=\"true\"]') === null", timeout, "the page to be idle");
}

namespace {

// The first match's box and the part of the viewport that its scrolling
// areas leave visible, and whether the one lies inside the other.
std::string view_probe(const std::string& css) {
  return "(() => { const e = " + query(css) +
         "; if (!e) return {inside: false, missing: true};"
         "const r = e.getBoundingClientRect();"
         "const v = {top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth};"
         "for (let p = e.parentElement; p; p = p.parentElement) {"
         "  const s = getComputedStyle(p);"
         "  if ((s.overflowX + ' ' + s.overflowY).match(/auto|scroll|hidden|clip/)) {"
         "    const c = p.getBoundingClientRect();"
         "    v.top = Math.max(v.top, c.top); v.left = Math.max(v.left, c.left);"
         "    v.bottom = Math.min(v.bottom, c.bottom); v.right = Math.min(v.right, c.right); } }"
         "const inside = r.height > 0 && r.top >= v.top - 0.5 && r.bottom <= v.bottom + 0.5 &&"
         "  r.left >= v.left - 0.5 && r.right <= v.right + 0.5;"
         "return {inside, box: [r.left, r.top, r.right, r.bottom].map(Math.round),"
         "  visible: [v.left, v.top, v.right, v.bottom].map(Math.round)}; })()";
}

}  // namespace

void Page::wait_in_view(const std::string& css, std::chrono::milliseconds timeout) {
  try {
    wait_until(view_probe(css) + ".inside", timeout, css + " in view");
  } catch (const std::exception&) {
    throw std::runtime_error(css + " is not in view: " + s_->execute("return " + view_probe(css) + ";").dump());
  }
}

// Gives the focused element's test id or, without one, its tag name in lower case.
std::string Page::focused() {
  return s_
      ->execute("const e = document.activeElement;"
                "return !e ? 'body' : (e.dataset && e.dataset.testid) || e.tagName.toLowerCase();")
      .get<std::string>();
}

void Page::wait_focus(const std::string& testid, std::chrono::milliseconds timeout) {
  try {
    wait_until("document.activeElement?.dataset?.testid === " + quote(testid), timeout, "the focus on " + testid);
  } catch (const std::exception&) {
    throw std::runtime_error("the focus is on " + focused() + ", not on " + testid);
  }
}

// The outline reaches its offset plus its width beyond the box: 2px and 2px make 4. A button whose
// left edge is at 103 in an area starting at 100 has its ring at 99, below 99.5, so that area is
// listed in `cut`. Areas are measured inside their borders and scroll bars, unlike in view_probe,
// because the ring is hidden there too.
json Page::focus_ring() {
  return s_->execute(
      "const e = document.activeElement; const s = getComputedStyle(e);"
      "if (s.outlineStyle === 'none') return {ring: 'none', cut: []};"
      "const reach = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);"
      "const r = e.getBoundingClientRect();"
      "const ring = {left: r.left - reach, top: r.top - reach, right: r.right + reach, bottom: r.bottom + reach};"
      "const areas = [['viewport', {left: 0, top: 0, right: innerWidth, bottom: innerHeight}]];"
      "for (let p = e.parentElement; p; p = p.parentElement) {"
      "  const c = getComputedStyle(p);"
      "  if (c.overflowX === 'visible' && c.overflowY === 'visible') continue;"
      "  const b = p.getBoundingClientRect(); const left = b.left + p.clientLeft; const top = b.top + p.clientTop;"
      "  areas.push([p.className || p.tagName.toLowerCase(),"
      "              {left, top, right: left + p.clientWidth, bottom: top + p.clientHeight}]); }"
      "const cut = areas.filter(([, a]) => ring.left < a.left - 0.5 || ring.top < a.top - 0.5 ||"
      "  ring.right > a.right + 0.5 || ring.bottom > a.bottom + 0.5).map(([name]) => name);"
      "return {ring: s.outlineStyle + ' ' + s.outlineWidth + ' ' + s.outlineColor, cut};");
}

bool Page::dialog_open(const std::string& testid) {
  return s_->execute("const d = document.querySelector(arguments[0]); return !!d && d.open;", json::array({tid(testid)}))
      .get<bool>();
}

// A missing dialog stands in as {}, whose `open` is undefined, so waiting for closed also succeeds
// once the dialog has left the document.
void Page::wait_dialog(const std::string& testid, bool open, std::chrono::milliseconds timeout) {
  wait_until(std::string(open ? "" : "!") + "(" + query(tid(testid)) + " || {}).open", timeout,
             testid + (open ? " open" : " closed"));
}

// Any language but "en" is expected to set the document's lang to zh-CN.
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
  const fs::path dir = build_dir() / "screenshots";
  fs::create_directories(dir);
  const fs::path dest = dir / (stem + ".png");
  std::error_code ec;
  fs::rename(taken, dest, ec);
  // A rename fails between file systems, for instance; copying then does the same job. A failure
  // to remove the source is ignored, since the picture is already in place.
  if (ec) {
    fs::copy_file(taken, dest, fs::copy_options::overwrite_existing);
    fs::remove(taken, ec);
  }
  return dest;
}

// The page must be in Chinese at the start, as the first round does not choose a language; the
// last line restores that for the next call. `close` runs before the language changes, and either
// function may be empty. An exception leaves the page in the language of that round.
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

}  // namespace zorv::window_test
