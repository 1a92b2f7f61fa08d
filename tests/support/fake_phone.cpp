/*
 * Builds the JSON a simulated phone answers from, keeps it in a file, and makes Runtimes around
 * the fake adb. The constructor writes the file before it exports the path, which child processes
 * inherit. Later edits go through the same file: add_fault parses it, changes the copy and writes
 * the whole back. Calls return the other way, through a log of one JSON object per line that
 * calls() parses.
 */
#include "support/fake_phone.hpp"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

namespace zorv::test {

std::filesystem::path fake_adb_path() { return ZORV_FAKE_ADB; }

std::shared_ptr<Runtime> offline_runtime(const std::filesystem::path& data_dir, RuntimeOptions options) {
  // Replaces whatever limit the caller set; the other options pass through.
  options.adb_timeout = std::chrono::milliseconds(100);
  return Runtime::new_("/nonexistent/adb", data_dir, std::move(options));
}

nlohmann::json usb_phone(const std::string& serial) {
  // A braced list becomes an object only when each element is a pair that starts with a string, so
  // the two deviceidle strings form an array.
  return {
      {"usb_serial", serial},
      {"status", "device"},
      {"wifi_ip", "192.168.1.20"},
      {"props",
       {{"ro.serialno", serial},
        {"ro.product.model", "SM-A525F"},
        {"ro.product.brand", "samsung"},
        {"ro.product.name", "a52qnsxx"},
        {"ro.product.device", "a52q"},
        {"ro.build.version.release", "13"},
        {"ro.build.version.sdk", "33"},
        {"ro.build.fingerprint", sample_fingerprint}}},
      {"settings", {{"global", nlohmann::json::object()}}},
      {"device_config", {{"activity_manager", nlohmann::json::object()}}},
      {"deviceidle", {"system-excidle,com.android.providers.downloads,10052", "system,com.android.shell,2000"}},
      {"appops", nlohmann::json::object()},
      {"packages", {{"com.zorv.plus", "/data/app/~~Ab3x==/com.zorv.plus-Xy9z==/base.apk"}}},
      {"uids", {{"com.zorv.plus", 10234}}},
  };
}

nlohmann::json sample_state() { return {{"phones", {usb_phone(sample_serial)}}}; }

// Repeats the model, brand, release and SDK that usb_phone puts under "props": a change there
// needs the same change here.
Inspection sample_inspection() {
  Inspection i;
  i.serial = sample_serial;
  i.identity = sample_serial;
  i.fingerprint = sample_fingerprint;
  i.model = "SM-A525F";
  i.brand = "samsung";
  i.android = "13";
  i.sdk = 33;
  i.value = "null";
  i.strategy = "monitor";
  i.target = "false";
  i.can_restore = false;
  i.backup_status = "none";
  i.capability = "framework_detected";
  i.runtime_status = "configuration_only";
  i.framework_limit = 32;
  return i;
}

Inspection inspect_or_fail(const Runtime& rt, const std::string& serial) {
  AdbContext ctx;
  auto got = inspect_device(rt, ctx, serial);
  // ASSERT_TRUE cannot be used in a function that returns a value, so the test goes on with the
  // empty Inspection. The error is read only on failure.
  EXPECT_TRUE(got.has_value()) << got.error().message;
  return got.value_or(Inspection{});
}

FakePhone::FakePhone(nlohmann::json state) {
  set_state(state);
  ::setenv("ZORV_FAKE_ADB_STATE", state_path().c_str(), 1);
}

FakePhone::~FakePhone() { ::unsetenv("ZORV_FAKE_ADB_STATE"); }

nlohmann::json FakePhone::state() const { return nlohmann::json::parse(read_file(state_path())); }

void FakePhone::set_state(const nlohmann::json& state) { write_file(state_path(), state.dump(2) + "\n"); }

void FakePhone::add_fault(const nlohmann::json& fault) {
  // The sample state has no "faults": operator[] inserts a null there, and push_back turns that
  // into an array.
  auto s = state();
  s["faults"].push_back(fault);
  set_state(s);
}

std::shared_ptr<Runtime> FakePhone::runtime(std::chrono::milliseconds timeout) const {
  return runtime({.adb_timeout = timeout});
}

std::shared_ptr<Runtime> FakePhone::runtime(RuntimeOptions options) const {
  return Runtime::new_(fake_adb_path(), data_dir(), std::move(options));
}

std::vector<AdbCall> FakePhone::calls() const {
  std::vector<AdbCall> out;
  std::istringstream in(read_file(log_path()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    AdbCall call;
    call.args = j["args"].get<std::vector<std::string>>();
    // A null input in the log leaves call.input unset, which keeps "no input" apart from an empty
    // one.
    if (j["input"].is_string()) call.input = j["input"].get<std::string>();
    call.t_ms = j["t_ms"].get<double>();
    call.pid = j.value("pid", 0);
    call.pgid = j.value("pgid", 0);
    call.fds = j.value("fds", std::vector<int>{});
    out.push_back(std::move(call));
  }
  return out;
}

void FakePhone::clear_calls() {
  std::error_code ec;
  // Removing a log that does not exist is no error, and the error_code form keeps other failures
  // from throwing.
  std::filesystem::remove(log_path(), ec);
}

}  // namespace zorv::test
