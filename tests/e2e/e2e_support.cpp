/*
 * Sets up what an end-to-end run needs around the program. A ProgramCopy lays out the program, the
 * simulated adb and a phone state file; launch_options() hands that file's path to the run through
 * the environment, and phone() reads the file again to show what changed. The port functions
 * return nothing when a build setting does not point to loopback, which lets a test skip itself.
 * Envelope parsing serves both the tests and receipt_for(), and loopback_settings() supplies
 * arguments for build_program().
 */
#include "e2e/e2e_support.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "build_settings.hpp"
#include "support/fake_phone.hpp"
#include "support/shell.hpp"
#include "updater/minisign_tool.hpp"

namespace zorv::e2e {

namespace fs = std::filesystem;

// The folders come first because copy_file does not create missing parents. A failed copy throws,
// so no half-made copy reaches a test.
ProgramCopy::ProgramCopy(const json& phone_state, const fs::path& from) {
  const fs::path app = dir / "app";
  fs::create_directories(app / "platform-tools");
  program = app / "zorv-assistant";
  fs::copy_file(from, program);
  fs::copy_file(test::fake_adb_path(), app / "platform-tools" / "adb");
  state_path = dir / "phone.json";
  test::write_file(state_path, phone_state.dump(2));
}

// Parses the file afresh on each call, so a result kept from earlier does not follow later
// changes.
json ProgramCopy::phone() const { return json::parse(test::read_file(state_path)); }

json sample_phones() { return json::parse(test::read_file(ZORV_FAKE_PHONE_SAMPLE)); }

window_test::LaunchOptions launch_options(const ProgramCopy& copy) {
  window_test::LaunchOptions options;
  options.env["ZORV_FAKE_ADB_STATE"] = copy.state_path.string();
  options.env["LANGUAGE"] = "zh_CN";
  options.env["LANG"] = "C.UTF-8";
  // LC_ALL and LC_MESSAGES outrank LANG in the POSIX locale rules, so they get no value here; one
  // from the tester's shell would win over the LANG set above.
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

// The port is a setting of its own, with 0 meaning none, so the DSN is only searched for its host.
// The "@" ties the match to the place right after the DSN's key.
std::optional<std::uint16_t> feedback_port() {
  const std::string dsn = build::feedback_dsn;
  if (build::feedback_port == 0 || dsn.find("@127.0.0.1") == std::string::npos) return std::nullopt;
  return static_cast<std::uint16_t>(build::feedback_port);
}

std::optional<std::uint16_t> update_port() {
  // Needs https and a slash after the port; the rest of the endpoint's path is free.
  return loopback_port(build::update_endpoint, std::regex("^https://127\\.0\\.0\\.1:([0-9]+)/"));
}

// The pointer leads into items: it is valid only while the envelope lives and items stays
// unchanged. An item header without a type counts as "".
const std::pair<json, std::string>* Envelope::item(const std::string& type) const {
  for (const auto& i : items) {
    if (i.first.value("type", "") == type) return &i;
  }
  return nullptr;
}

// Reads one header line, then pairs of item header line and payload, where "length" and not a line
// end marks the payload's end. For {}, {"length":2} and hi, each followed by a newline, the item
// header starts at 3 and its newline is at 15; the payload is 16 to 17, and at moves to 18, then
// past the last newline to 19, the body's size.
std::expected<Envelope, std::string> parse_envelope(const std::string& body) {
  Envelope out;
  std::size_t at = body.find('\n');
  if (at == std::string::npos) return std::unexpected(std::string("no header line"));
  // With exceptions turned off, bad JSON yields a discarded value, which is_object() rejects along
  // with arrays and numbers.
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
    // Taken out before the header is moved into items, because the step to the next item still
    // needs it.
    const auto length = header["length"].get<std::size_t>();
    if (end + 1 + length > body.size()) return std::unexpected(std::string("item shorter than its length"));
    out.items.emplace_back(std::move(header), body.substr(end + 1, length));
    at = end + 1 + length;
    // The newline after a payload is optional, so the last item may end with the body.
    if (at < body.size() && body[at] == '\n') ++at;
  }
  return out;
}

// Answers 400 to a body that does not parse. An envelope without an event_id still gets a receipt,
// with an empty id.
test::PeerResponse receipt_for(const test::PeerRequest& request) {
  auto envelope = parse_envelope(request.body);
  if (!envelope) return test::PeerResponse::ok("{}", 400);
  return test::PeerResponse::ok(json{{"id", envelope->header.value("event_id", "")}}.dump());
}

std::expected<fs::path, std::string> build_program(const fs::path& dir, const std::vector<std::string>& cmake_args) {
  // The log lies beside dir, not in it: the shell opens it before cmake has created dir. Both
  // steps append, so the log also keeps earlier runs.
  const fs::path log = dir.string() + ".log";
  const std::string redirect = " >>" + test::shell_quote(log.string()) + " 2>&1";
  std::string configure = "cmake -S " + test::shell_quote(ZORV_SOURCE_DIR) + " -B " + test::shell_quote(dir.string()) + " -G Ninja";
  for (const auto& a : cmake_args) configure += " " + test::shell_quote(a);
  if (std::system((configure + redirect).c_str()) != 0) return std::unexpected("configure failed, see " + log.string());
  if (std::system(("cmake --build " + test::shell_quote(dir.string()) + " --target zorv-assistant" + redirect).c_str()) != 0) {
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
  // The first folder whose public key file, encoded in base64, equals the build's setting wins. A
  // key pair from another setup is passed over, since this build would reject its signatures.
  for (const auto& folder : {window_test::build_dir() / "test-update-key", fs::path(ZORV_SOURCE_DIR) / "build" / "test-update-key"}) {
    std::error_code ec;
    if (!fs::exists(folder / "key.sec", ec)) continue;
    if (test::base64(test::read_file(folder / "key.pub")) == build::update_pubkey) return folder / "key.sec";
  }
  return std::nullopt;
}

// An entry without an operation adds "", so positions match those in the journal.
std::vector<std::string> operations(const std::vector<json>& journal) {
  std::vector<std::string> out;
  for (const auto& e : journal) out.push_back(e.value("operation", ""));
  return out;
}

}  // namespace zorv::e2e
