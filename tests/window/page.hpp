// Driving the page in the real window as a user would: elements found by
// their data-testid, clicked and typed into through WebDriver, and waits that
// poll inside the page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "window/harness.hpp"

namespace zorv::window_test {

// `[data-testid="name"]`, optionally followed by more of a selector.
std::string tid(const std::string& name, const std::string& more = "");

// A JSON string literal of `text`, for building scripts.
std::string quote(const std::string& text);

class Page {
 public:
  explicit Page(Session& session) : s_(&session) {}

  Session& session() { return *s_; }
  // After a restart the page lives in another session.
  void attach(Session& session) { s_ = &session; }

  // Waits until the first element matching `css` is there and enabled, then clicks it.
  void click(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Sends the text as key strokes to the first element matching `css`.
  void type(const std::string& css, const std::string& text);
  // A key pressed on the first match once it is enabled, as a keyboard user
  // presses it there: WebDriver's key code, e.g. "\uE007" for Enter, or " ".
  void press(const std::string& css, const std::string& key);
  // The trimmed visible text of the first match; null when there is none.
  nlohmann::json text(const std::string& css);
  bool exists(const std::string& css);
  bool enabled(const std::string& css);
  // How many elements match `css`.
  int count(const std::string& css);
  // Lines of the page's visible text that hold a CJK character, apart from "中文".
  nlohmann::json cjk_lines();

  // Polls the expression in the page every 50 ms until it is truthy and
  // returns its value; throws after `timeout`, naming `what` and the last value.
  nlohmann::json wait_until(const std::string& expression, std::chrono::milliseconds timeout, const std::string& what);
  void wait_for(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void wait_gone(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void wait_text(const std::string& css, const std::string& want,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void wait_enabled(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Waits until no phone operation runs (the operation panel or the
  // checklist is no longer marked busy).
  void wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the first match's box lies whole inside the window's
  // viewport and inside the visible part of every scrolling area around it;
  // the error names its box and the visible area.
  void wait_in_view(const std::string& css, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The element that has the keyboard focus: its data-testid, else its tag
  // name in lower case ("body" when the focus is nowhere).
  std::string focused();
  // Waits until the element with this data-testid has the focus.
  void wait_focus(const std::string& testid, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The focused element's outline as {"ring": "<style> <width> <colour>" or
  // "none", "cut": [the viewport or the class names of the ancestors whose
  // overflow cuts into the outline]}.
  nlohmann::json focus_ring();
  // Whether the <dialog> with this test id is shown.
  bool dialog_open(const std::string& testid);
  void wait_dialog(const std::string& testid, bool open, std::chrono::milliseconds timeout = std::chrono::seconds(15));

  // "zh" or "en": presses that language button and waits for the page to follow.
  void choose_language(const std::string& language);

  // build_dir()/screenshots/e2e-<name>-<language>.png
  std::filesystem::path screenshot(const std::string& name, const std::string& language);
  // One screenshot per language of what `open` shows: Chinese first, then
  // English, then back to Chinese. A screen inside a modal dialog needs
  // `close` (the header's language buttons are out of reach behind it);
  // `open` and `close` run once per language.
  void screenshots(const std::string& name, const std::function<void()>& open = {},
                   const std::function<void()>& close = {});

 private:
  Session* s_;
};

}  // namespace zorv::window_test
