// Support for the end-to-end tests: the page driven as a user drives it
// (window/page.hpp), a copy of the program beside the simulated phone, the
// loopback ports the test build's settings name, crash-report envelopes, and
// extra builds of the program (a later release, a release without automation).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_peer.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "window/harness.hpp"
#include "window/page.hpp"

namespace zorv::e2e {

using nlohmann::json;
using namespace std::chrono_literals;

// The page as a user drives it.
using window_test::Page;
using window_test::quote;
using window_test::tid;

using test::eventually;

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
