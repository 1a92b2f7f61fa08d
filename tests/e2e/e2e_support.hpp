// Support for the end-to-end tests: the page driven as a user drives it
// (elements found by their data-testid, clicked and typed into through
// WebDriver), a copy of the program beside the simulated phone, the loopback
// ports the test build's settings name, crash-report envelopes, and extra
// builds of the program (a later release, a release without automation).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_peer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"

namespace zorv::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// `[data-testid="name"]`, optionally followed by more of a selector.
std::string tid(const std::string& name, const std::string& more = "");

// A JSON string literal of `text`, for building scripts.
std::string quote(const std::string& text);

class Page {
 public:
  explicit Page(window_test::Session& session) : s_(&session) {}

  window_test::Session& session() { return *s_; }
  // After a restart the page lives in another session.
  void attach(window_test::Session& session) { s_ = &session; }

  // Waits until the first element matching `css` is there and enabled, then clicks it.
  void click(const std::string& css, std::chrono::milliseconds timeout = 15s);
  // Sends the text as key strokes to the first element matching `css`.
  void type(const std::string& css, const std::string& text);
  // The trimmed visible text of the first match; null when there is none.
  json text(const std::string& css);
  bool exists(const std::string& css);
  bool enabled(const std::string& css);

  // Polls the expression in the page every 50 ms until it is truthy and
  // returns its value; throws after `timeout`, naming `what` and the last value.
  json wait_until(const std::string& expression, std::chrono::milliseconds timeout, const std::string& what);
  void wait_for(const std::string& css, std::chrono::milliseconds timeout = 15s);
  void wait_gone(const std::string& css, std::chrono::milliseconds timeout = 15s);
  void wait_text(const std::string& css, const std::string& want, std::chrono::milliseconds timeout = 20s);
  void wait_enabled(const std::string& css, std::chrono::milliseconds timeout = 15s);
  // Waits until no phone operation runs (the operation panel or the
  // checklist is no longer marked busy).
  void wait_idle(std::chrono::milliseconds timeout = 30s);
  // Whether the <dialog> with this test id is shown.
  bool dialog_open(const std::string& testid);
  void wait_dialog(const std::string& testid, bool open, std::chrono::milliseconds timeout = 15s);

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
  window_test::Session* s_;
};

// Polls `f` every 100 ms until it holds; false at the time-out.
bool eventually(const std::function<bool()>& f, std::chrono::milliseconds timeout);

// The program copied into a folder of its own, with the simulated phone as
// its platform-tools/adb and the phone's state file beside it.
struct ProgramCopy {
  explicit ProgramCopy(const nlohmann::json& phone_state,
                       const std::filesystem::path& program = window_test::build_dir() / "zorv-assistant");
  test::TempDir dir;
  std::filesystem::path program;     // dir/app/zorv-assistant
  std::filesystem::path state_path;  // dir/phone.json
  nlohmann::json phone() const;      // the phone's state as it is now
};

// The sample phones of scripts/run --sample-phone: a USB phone (R5CT10ABC,
// Android 13) and a phone offered for wireless pairing (Pixel 7, Android 14,
// code 123456).
nlohmann::json sample_phones();

// Launch options of the end-to-end runs: the simulated phone's state file,
// a Chinese system language.
window_test::LaunchOptions launch_options(const ProgramCopy& copy);

// Ports of the loopback peers, from the build settings.
std::optional<std::uint16_t> analytics_port();
std::optional<std::uint16_t> feedback_port();
std::optional<std::uint16_t> update_port();

// A crash-report envelope: the header line and each item's header and payload.
struct Envelope {
  nlohmann::json header;
  std::vector<std::pair<nlohmann::json, std::string>> items;
  // The first item of that type, if any.
  const std::pair<nlohmann::json, std::string>* item(const std::string& type) const;
};
std::expected<Envelope, std::string> parse_envelope(const std::string& body);
// The crash-report service's answer to an envelope: its event id as receipt.
test::PeerResponse receipt_for(const test::PeerRequest& request);

// Configures `dir` with the given CMake arguments and builds the program
// there (log appended to <dir>.log); the program's path.
std::expected<std::filesystem::path, std::string> build_program(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& cmake_args);
// This build's deployment settings as CMake arguments (every peer on loopback).
std::vector<std::string> loopback_settings();

// The secret key whose public half this build trusts for updates, if any.
std::optional<std::filesystem::path> update_signing_key();

using test::environment_value;

// The journal's operations in order.
std::vector<std::string> operations(const std::vector<nlohmann::json>& journal);

}  // namespace zorv::e2e
