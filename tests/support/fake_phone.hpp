// The simulated phone for device tests: a state file in a fresh folder, the
// environment variable that points the fake adb at it, a Runtime that runs
// the fake, and the log of every call it received.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/inspection.hpp"
#include "device/runtime.hpp"
#include "support/temp_dir.hpp"

namespace zorv::test {

// The fake adb program built with the tests.
std::filesystem::path fake_adb_path();

// A Runtime on `data_dir` with no adb to run and a short limit, for tests of
// what is kept on disk; `options` gives the clocks and hooks.
std::shared_ptr<Runtime> offline_runtime(const std::filesystem::path& data_dir, RuntimeOptions options = {});

// One call the fake received.
struct AdbCall {
  std::vector<std::string> args;
  std::optional<std::string> input;
  double t_ms = 0;  // monotonic clock, milliseconds
  int pid = 0;
  int pgid = 0;  // the fake's process group
  std::vector<int> fds;  // the descriptors it was started with
};

// A phone description for the state's "phones" list: online over USB with
// the given serial as its USB serial and ro.serialno, Android 13 (API 33),
// the maker's app installed.
nlohmann::json usb_phone(const std::string& serial);

// The sample phone's serial (also its ro.serialno) and build fingerprint.
inline constexpr const char* sample_serial = "R5CT10ABC";
inline constexpr const char* sample_fingerprint =
    "samsung/a52qnsxx/a52q:13/TP1A.220624.014/A525FXXU4CWB1:user/release-keys";

// The same by the short names the phone tests spell them with in commands and
// records: `using namespace test::sample;`.
namespace sample {
inline constexpr const char* serial = sample_serial;
inline constexpr const char* fingerprint = sample_fingerprint;
}  // namespace sample

// The sample state: one phone (sample_serial) by USB.
nlohmann::json sample_state();

// The sample state after `edit` adjusts its one phone's description.
template <typename Edit>
nlohmann::json sample_state_with(Edit edit) {
  nlohmann::json phone = usb_phone(sample_serial);
  edit(phone);
  return {{"phones", {phone}}};
}

// The sample phone's inspection as inspect_device reads it by USB, with no
// restore record: for tests that read, send or compare one without a phone.
Inspection sample_inspection();

// The phone's inspection through `rt`; when it fails, the test fails and the
// inspection comes back empty.
Inspection inspect_or_fail(const Runtime& rt, const std::string& serial = sample_serial);

class FakePhone {
 public:
  // Writes `state` and sets ZORV_FAKE_ADB_STATE for this process (one
  // FakePhone at a time).
  explicit FakePhone(nlohmann::json state = sample_state());
  ~FakePhone();
  FakePhone(const FakePhone&) = delete;
  FakePhone& operator=(const FakePhone&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path state_path() const { return dir_ / "phone.json"; }
  std::filesystem::path log_path() const { return dir_ / "phone.json.log"; }
  std::filesystem::path data_dir() const { return dir_ / "data"; }

  nlohmann::json state() const;
  void set_state(const nlohmann::json& state);
  // Appends one entry to the state's "faults".
  void add_fault(const nlohmann::json& fault);

  // A Runtime whose adb is the fake, with a shorter per-call limit.
  static constexpr std::chrono::milliseconds default_limit{10000};
  std::shared_ptr<Runtime> runtime(std::chrono::milliseconds timeout = default_limit) const;
  // The same, made with `options` as they are (the limit too).
  std::shared_ptr<Runtime> runtime(RuntimeOptions options) const;

  // Each call is logged by the fake itself as it starts: complete once the
  // calls have ended, but for a call still running read with wait_for_reports.
  std::vector<AdbCall> calls() const;
  void clear_calls();

 private:
  TempDir dir_;
};

}  // namespace zorv::test
