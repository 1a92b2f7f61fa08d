/*
 * Runs the real adb runner against a simulated phone and checks how adb's output, exit codes,
 * limits and stops turn into results. One table test calls adb_stage alone and starts no process.
 * The others mostly load a fault into a FakePhone, take a Runtime from it, call run_adb or
 * run_shell, and compare the text or the AppError. The phone's call log is the second witness: it
 * gives the arguments, input, pid and process group of the children that started, so a test can
 * prove that none was started or that none survived. Tests with worker threads read a worker's
 * result only after joining it.
 */
#include "device/adb_runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "support/fake_phone.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "device/validation_error.hpp"

namespace zorv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using test::FakePhone;

// A SIGKILL is delivered asynchronously: on a busy machine a killed process
// can still be listed for a moment, so give the group a little while to go.
bool group_gone(int pgid) {
  // A zero or negative id names no child's group, so it counts as a failure; otherwise a call
  // logged without a usable id would pass as cleaned up.
  if (pgid <= 0) return false;
  // The steady clock keeps the five seconds right even if the system time is changed during the
  // wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (test::process_group_alive(pgid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(AdbStage, ArgumentListsGiveTheirStage) {
  struct Case {
    ArgList args;
    std::string_view stage;
  };
  // Several rows pin which word decides. The same `dumpsys deviceidle whitelist` is a write with a
  // `+` or `-` package behind it and a runtime probe without one. `getprop put` is a write
  // although getprop itself only reads. `Devices` misses the `devices` rule because the match is
  // case-sensitive, and it lands on configuration_read, as does the empty list.
  const std::vector<Case> cases{
      {{"devices", "-l"}, "devices"},
      {{"mdns", "services"}, "discovery"},
      {{"pair", "192.168.1.20:37215"}, "pair"},
      {{"connect", "192.168.1.20:5555"}, "connect"},
      {{"-s", "S", "shell", "getprop", "ro.serialno"}, "identity"},
      {{"-s", "S", "shell", "dumpsys", "deviceidle", "whitelist", "+com.zorv.plus"}, "configuration_write"},
      {{"-s", "S", "shell", "dumpsys", "deviceidle", "whitelist", "-com.zorv.plus"}, "configuration_write"},
      {{"-s", "S", "shell", "dumpsys", "deviceidle", "whitelist"}, "runtime_probe"},
      {{"-s", "S", "shell", "dumpsys", "activity", "settings"}, "runtime_probe"},
      {{"-s", "S", "tcpip", "5555"}, "configuration_read"},
      {{"-s", "S", "usb"}, "configuration_read"},
      {{"-s", "S", "shell", "getprop", "put"}, "configuration_write"},
      {{"-s", "S", "shell", "settings", "delete", "global", "x"}, "configuration_write"},
      {{"-s", "S", "shell", "cmd", "appops", "set", "com.zorv.plus", "RUN_ANY_IN_BACKGROUND", "allow"},
       "configuration_write"},
      {{"-s", "S", "shell", "device_config", "get", "activity_manager", "max_phantom_processes"},
       "configuration_read"},
      {{"-s", "S", "connect"}, "configuration_read"},  // rule 5 only looks at the first argument
      {{"Devices"}, "configuration_read"},
      {{}, "configuration_read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adb_stage(c.args), c.stage) << testing::PrintToString(c.args);
  }
}

// Each row's output is produced by the simulated phone and goes through the
// real runner.
TEST(AdbRunner, ClassifiesOutputsAndExitCodes) {
  AdbContext ctx;
  struct Case {
    ArgList args;
    std::string out;
    std::string err;
    int exit_code;
    std::string code;  // empty: success
    // Left empty where only the code matters; the loop then skips the comparison, so an empty text
    // here does not mean that the error has no message.
    std::string message;
  };
  const std::string shell_get = "-s R5CT10ABC shell settings get global x";
  auto split = [](const std::string& s) {
    ArgList out;
    std::size_t start = 0;
    // With `<=` a trailing space still yields a last empty argument: for "a " the space is at 1,
    // start becomes 2, which equals the size, and one more round pushes "". Two spaces in a row
    // likewise give an empty argument between them.
    while (start <= s.size()) {
      auto sp = s.find(' ', start);
      out.push_back(s.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
      if (sp == std::string::npos) break;
      start = sp + 1;
    }
    return out;
  };
  // Exit code 0 is no proof of success: "UnAuthorized thing" on standard error fails with it, in
  // any letter case. The reverse holds too, as "value" with exit code 3 is adb_failed. Where two
  // readings fit, the more specific one wins: a pair that prints "Failed: connection unreachable"
  // is network_unreachable, not pair_failed. The tcpip and usb rows show that standard output does
  // count as adb's word when the command is not a shell one.
  const std::vector<Case> cases{
      {{"devices", "-l"}, "List of devices attached\nX unauthorized usb:1-1\nY offline\n", "", 0, "", ""},
      {split(shell_get), "", "error: device unauthorized.\n", 1, "unauthorized", "请在手机上允许此电脑进行 USB 调试"},
      {split(shell_get), "", "UnAuthorized thing", 0, "unauthorized", ""},
      {{"-s", "R5CT10ABC", "tcpip", "5555"}, "error: device UNAUTHORIZED.", "", 0, "unauthorized", ""},
      {{"-s", "R5CT10ABC", "usb"}, "error: device offline", "", 0, "offline", ""},
      {split(shell_get),
       "",
       "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\nTry 'adb kill-server' if that "
       "seems wrong.\nOtherwise check for a confirmation dialog on your device.\n",
       1, "unauthorized", "请在手机上允许此电脑进行 USB 调试"},
      // A shell command's standard output is the phone's: package names in a listing are no adb words...
      {split(shell_get), "system,com.android.shell,2000\nuser,com.example.offlinemaps,10240", "", 0, "", ""},
      {split(shell_get), "user,com.example.unauthorizedcheck,10241", "", 0, "", ""},
      {split(shell_get), "user,com.example.exceptionlogger,10242\nuser,com.example.exception,10243", "", 0, "", ""},
      {split(shell_get), "Added: com.example.OfflineMaps", "", 0, "", ""},
      // ...but the exceptions Android prints there still fail the call.
      {split(shell_get), "Exception occurred while executing 'put':", "", 0, "adb_failed", ""},
      {split(shell_get), "java.lang.SecurityException: Permission denial: writing to settings", "", 0,
       "permission_denied", ""},
      {split(shell_get), "Security exception: Permission Denial: starting Intent", "", 0, "permission_denied", ""},
      {split(shell_get), "java.lang.IllegalArgumentException: Unknown package: x", "", 0, "adb_failed", ""},
      {split(shell_get), "JAVA.LANG.ILLEGALSTATEEXCEPTION", "", 0, "adb_failed", ""},
      {split(shell_get), "an exception.", "", 0, "adb_failed", ""},
      {split(shell_get), "", "error: device offline\n", 1, "offline", "设备离线，请重新连接"},
      {{"connect", "1.2.3.4:5555"}, "failed to connect to '1.2.3.4:5555': Connection refused", "", 0,
       "network_unreachable", "无法连接，请检查网络以及连接端口"},
      {{"connect", "1.2.3.4:5555"}, "failed to authenticate to 1.2.3.4:5555", "", 0, "adb_failed",
       "ADB 操作失败，请重新连接并导出诊断日志"},
      {{"pair", "1.2.3.4:37215"}, "Enter pairing code: FAILED: wrong password", "", 0, "pair_failed",
       "配对失败，请重新打开手机配对页面并输入新配对码"},
      {{"pair", "1.2.3.4:37215"}, "Enter pairing code: Failed: connection unreachable", "", 0,
       "network_unreachable", ""},
      {split(shell_get), "failed", "", 0, "", ""},  // "failed" only counts for connect and pair
      {split(shell_get), "", "Exception occurred while executing 'put':\n", 0, "adb_failed", ""},
      {split(shell_get), "",
       "java.lang.SecurityException: Permission denial: writing to settings requires:WRITE_SECURE_SETTINGS", 0,
       "permission_denied", "系统拒绝操作，请检查调试授权或厂商安全设置"},
      {split(shell_get), "Error: unknown", "", 0, "adb_failed", ""},
      {split(shell_get), "sh: permission DENIED", "", 0, "permission_denied", ""},
      {split(shell_get), "permission granted", "", 0, "", ""},
      {split(shell_get), "x", "cannot connect to daemon", 0, "network_unreachable", ""},
      {split(shell_get), "value", "", 3, "adb_failed", ""},
      {{"pair", "1.2.3.4:37215"}, "", "", 1, "pair_failed", ""},
      {{"pair", "1.2.3.4:37215"}, "", "device OFFLINE", 0, "offline", ""},
      // adb 34's client errors ("adb:" where older ones wrote "error:") and its one pairing failure.
      {split(shell_get), "", "adb: device offline\n", 1, "offline", "设备离线，请重新连接"},
      {split(shell_get), "", "adb: device still authorizing\n", 1, "adb_failed", "ADB 操作失败，请重新连接并导出诊断日志"},
      // adb's own word for a phone unplugged since: offline, for any call addressed to it. What the
      // phone prints on standard output, and another serial's name, are not adb's word on this call.
      {split(shell_get), "", "adb: device 'R5CT10ABC' not found\n", 1, "offline", "设备离线，请重新连接"},
      {split(shell_get), "", "error: device 'R5CT10ABC' not found\n", 1, "offline", "设备离线，请重新连接"},
      {{"-s", "R5CT10ABC", "tcpip", "5555"}, "", "adb: device 'R5CT10ABC' not found\n", 1, "offline", ""},
      {split(shell_get), "error: device 'R5CT10ABC' not found", "", 1, "adb_failed", ""},
      {split(shell_get), "", "adb: device 'R5CT10AB' not found\n", 1, "adb_failed", ""},
      {split(shell_get), "", "adb: no devices/emulators found\n", 1, "adb_failed", ""},
      {{"pair", "1.2.3.4:37215"}, "Enter pairing code: ", "error: protocol fault (couldn't read status message): Success\n",
       1, "pair_failed", "配对失败，请重新打开手机配对页面并输入新配对码"},
      {{"pair", "1.2.3.4:37215"}, "Enter pairing code: ", "adb: No pairing code provided\n", 1, "pair_failed", ""},
  };
  FakePhone phone;
  auto rt = phone.runtime();
  for (const auto& c : cases) {
    // Starting from a fresh sample state for each row keeps one row's fault, and whatever its
    // command changed on the phone, from reaching the next.
    auto state = test::sample_state();
    // The outer braces build a JSON array and the inner ones its single fault object; with one
    // pair of braces fewer, `faults` would be an object instead of a list.
    state["faults"] = {{{"stdout", c.out}, {"stderr", c.err}, {"exit_code", c.exit_code}}};
    phone.set_state(state);
    auto result = run_adb(*rt, ctx, c.args);
    const auto label = testing::PrintToString(c.args) + " out=" + c.out + " err=" + c.err;
    if (c.code.empty()) {
      ASSERT_TRUE(result.has_value()) << label << " gave " << result.error().code;
      // Success returns standard output only, trimmed at both ends. In the "cannot connect to
      // daemon" row the "x" on standard output therefore never comes back, since the row fails.
      EXPECT_EQ(*result, std::string(text::trim(c.out))) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().code, c.code) << label;
      // The expected stage is computed from the arguments, because classification by output must
      // change the code and leave the stage alone. AdbStage checks adb_stage itself against
      // literal values.
      EXPECT_EQ(result.error().stage, adb_stage(c.args)) << label;
      EXPECT_TRUE(result.error().retryable) << label;
      if (!c.message.empty()) {
        EXPECT_EQ(result.error().message, c.message) << label;
      }
    }
  }
}

TEST(AdbRunner, ServerNoticesOnStandardErrorDoNotSpoilTheDeviceList) {
  AdbContext ctx;
  auto state = test::sample_state();
  // With no server running, the fake has start-up notices to print before it can answer, as adb
  // does when it launches its daemon.
  state["server_running"] = false;
  FakePhone phone(state);
  auto out = run_adb(*phone.runtime(), ctx, {"devices", "-l"});
  ASSERT_TRUE(out.has_value());
  // The header has to be the very first text. If standard error were merged into the result, the
  // notices would come before it and a parser would meet them as device lines.
  EXPECT_TRUE(out->starts_with("List of devices attached\nR5CT10ABC "));
  EXPECT_FALSE(out->ends_with("\n"));
}

TEST(AdbRunner, ShellCommandsReachThePhone) {
  AdbContext ctx;
  FakePhone phone;
  auto rt = phone.runtime();
  EXPECT_EQ(run_shell(*rt, ctx, "R5CT10ABC", {"getprop", "ro.serialno"}), "R5CT10ABC");
  // `settings put` prints nothing, so success is an empty string. Callers must test the Result,
  // not whether the text is empty.
  EXPECT_EQ(run_shell(*rt, ctx, "R5CT10ABC", {"settings", "put", "global", "k", "false"}), "");
  EXPECT_EQ(run_shell(*rt, ctx, "R5CT10ABC", {"settings", "get", "global", "k"}), "false");
  // A serial adb does not list: "adb: device 'OTHER' not found".
  auto missing = run_shell(*rt, ctx, "OTHER", {"getprop", "ro.serialno"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, "offline");
  EXPECT_EQ(missing.error().stage, "identity");
  auto calls = phone.calls();
  // The failed call is logged as well: "OTHER" is a well-formed serial, so it is adb that turns it
  // down, after a process has started.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-s", "R5CT10ABC", "shell", "getprop", "ro.serialno"}));
}

TEST(AdbRunner, BadSerialStartsNoProcess) {
  AdbContext ctx;
  FakePhone phone;
  auto rt = phone.runtime();
  // An empty serial, one with a space, one outside ASCII and one of 257 characters are refused
  // before launch. The error is the plain validation error, not one built from adb output.
  for (const std::string& serial : std::vector<std::string>{"", "R5CT 10ABC", "设备", std::string(257, 'a')}) {
    auto r = run_shell(*rt, ctx, serial, {"getprop", "ro.serialno"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), validation_error("设备标识无效，请重新选择设备"));
  }
  EXPECT_TRUE(phone.calls().empty());
}

TEST(AdbRunner, OutputIsDecodedLossilyAndTrimmedOfUnicodeWhiteSpace) {
  AdbContext ctx;
  FakePhone phone;
  auto rt = phone.runtime();
  struct Case {
    // The bytes travel as hex because a JSON string has to be valid UTF-8, and these are
    // deliberately not.
    std::string hex;
    std::string expected;
  };
  // In the first row the edges lose space, CR and LF, the line feed between b and c stays, and
  // 0xFF becomes U+FFFD, whose bytes are EF BF BD. The expected literal is split after \xBD
  // because a hex escape swallows following hex digits, and `b` is one. In the last row the two
  // leftover bytes E3 80 become one replacement character, not two.
  const std::vector<Case> cases{
      // " \r\n" "a" 0xFF "b\nc" "\n"
      {"200d0a61ff620a630a", "a\xEF\xBF\xBD" "b\nc"},
      // ideographic space, "x", no-break space, line feed
      {"e3808078c2a00a", "x"},
      // a truncated three-byte sequence at the end
      {"6f6be380", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto state = test::sample_state();
    state["faults"] = {{{"stdout_hex", c.hex}}};
    phone.set_state(state);
    EXPECT_EQ(run_adb(*rt, ctx, {"-s", "R5CT10ABC", "shell", "echo"}), c.expected) << c.hex;
  }
}

TEST(AdbRunner, InputLineIsWrittenAndStandardInputClosed) {
  AdbContext ctx;
  FakePhone phone;
  auto rt = phone.runtime();
  // This fault makes the fake read its input to the end, so a pipe left open by the runner would
  // show up as a timeout rather than as a wrong value.
  phone.add_fault({{"when", {"getprop"}}, {"read_stdin", true}});
  const ArgList args{"-s", "R5CT10ABC", "shell", "getprop", "ro.serialno"};
  EXPECT_EQ(run_adb(*rt, ctx, args, std::string("123456")), "R5CT10ABC");
  EXPECT_EQ(run_adb(*rt, ctx, args), "R5CT10ABC");
  auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 2u);
  // The runner adds the line feed; the caller passes the bare code. A caller that added its own
  // would send an extra empty line.
  EXPECT_EQ(calls[0].input, "123456\n");
  EXPECT_EQ(calls[1].input, "");  // closed at once: the fake saw the end without waiting
}

TEST(AdbRunner, InputThePhoneDoesNotTakeIsAnInterruptedPairingAtEveryStage) {
  AdbContext ctx;
  FakePhone phone;
  auto rt = phone.runtime();
  phone.add_fault({{"ignore_input", true}});
  // More than a pipe holds, so the write is still going on when the fake closes its end.
  const std::string input(1 << 20, '1');
  // A pairing and an ordinary shell call get the same pair_failed code and message. Only the stage
  // follows the arguments, so the code alone does not tell that `adb pair` was running.
  for (const ArgList& args : {ArgList{"pair", "192.168.1.20:37215"}, ArgList{"-s", "R5CT10ABC", "shell", "getprop"}}) {
    auto r = run_adb(*rt, ctx, args, input);
    ASSERT_FALSE(r.has_value()) << args[0];
    EXPECT_EQ(r.error(), AppError::new_("pair_failed", adb_stage(args), "配对连接已中断", true)) << args[0];
  }
}

TEST(AdbRunner, OutputLimitsOnEachPipe) {
  AdbContext ctx;
  struct Case {
    const char* key;
    long long bytes;
    bool ok;
  };
  // The limits are inclusive and separate: 2 MiB (2097152 bytes) on standard output and 64 KiB
  // (65536) on standard error pass, and one byte more on either fails. That error is marked as not
  // retryable, unlike a timeout.
  const std::vector<Case> cases{{"flood_stdout", 2097152, true},
                                {"flood_stdout", 2097153, false},
                                {"flood_stderr", 65536, true},
                                {"flood_stderr", 65537, false}};
  FakePhone phone;
  auto rt = phone.runtime();
  for (const auto& c : cases) {
    auto state = test::sample_state();
    state["faults"] = {{{c.key, c.bytes}, {"exit_code", 0}}};
    phone.set_state(state);
    // Emptying the log makes calls[0] below the child of this row, so the size check also shows
    // that the runner did not try a second time.
    phone.clear_calls();
    auto r = run_adb(*rt, ctx, {"-s", "R5CT10ABC", "shell", "cat"});
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.key << " " << c.bytes << " " << r.error().code;
      // Only a standard output flood comes back to the caller. The accepted standard error flood
      // merely has to leave the call successful.
      if (std::string_view(c.key) == "flood_stdout") {
        EXPECT_EQ(r->size(), static_cast<std::size_t>(c.bytes));
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.key << " " << c.bytes;
      EXPECT_EQ(r.error(), AppError::new_("output_limit", "configuration_read", "ADB 返回内容过多，已停止操作", false));
    }
    auto calls = phone.calls();
    ASSERT_EQ(calls.size(), 1u);
    // Checked for the rejected rows too: stopping at the limit must end a child that may still be
    // writing, not just abandon its pipes.
    EXPECT_TRUE(group_gone(calls[0].pgid));
  }
}

TEST(AdbRunner, HangingChildTimesOutAndLeavesNothingBehind) {
  AdbContext ctx;
  FakePhone phone;
  phone.add_fault({{"hang", true}});
  // Long enough for the fake to start and log itself even on a loaded machine.
  auto rt = phone.runtime(milliseconds(3000));
  auto start = std::chrono::steady_clock::now();
  auto r = run_adb(*rt, ctx, {"devices", "-l"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AppError::new_("adb_timeout", "devices", "操作超时，请检查手机、网络和端口后重试", true));
  // The lower bound shows that the call waited out its full deadline and did not fail early for
  // some other reason.
  EXPECT_GE(elapsed, milliseconds(3000));
  auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 1u);
  // A child that leads its own group can be killed together with its descendants without the
  // signal reaching the test process, which is in another group.
  EXPECT_EQ(calls[0].pgid, calls[0].pid);  // its own process group
  EXPECT_TRUE(group_gone(calls[0].pgid));
}

TEST(AdbRunner, GrandchildHoldingThePipesDoesNotStallPastTheDeadline) {
  AdbContext ctx;
  FakePhone phone;
  // A pipe reports its end only when every holder of the write side has closed it, so a surviving
  // grandchild keeps the reader waiting. The deadline must therefore cover the reading as well as
  // the wait for the child.
  phone.add_fault({{"grandchild", true}});
  auto rt = phone.runtime(milliseconds(3000));
  auto start = std::chrono::steady_clock::now();
  auto r = run_adb(*rt, ctx, {"devices", "-l"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "adb_timeout");
  EXPECT_LT(elapsed, milliseconds(6000));  // the grandchild would hold the pipes for a minute
  auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(group_gone(calls[0].pgid));
}

TEST(AdbRunner, MissingExecutableAndCrash) {
  AdbContext ctx;
  test::TempDir dir;
  // Nothing is created at this path, so the launch itself fails. That gives adb_missing, which is
  // not retryable because another attempt would find the same empty directory.
  auto missing = Runtime::new_(dir / "platform-tools" / "adb", dir / "data", {.adb_timeout = milliseconds(1000)});
  auto r = run_adb(*missing, ctx, {"devices", "-l"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            AppError::new_("adb_missing", "devices", "无法启动内置 ADB，请重新安装应用或检查文件权限", false));

  FakePhone phone;
  phone.add_fault({{"crash", true}});
  // The temporary shared_ptr from runtime() lives until the end of the full expression, which
  // keeps the Runtime valid for the whole call.
  auto crashed = run_adb(*phone.runtime(), ctx, {"-s", "R5CT10ABC", "shell", "getprop", "ro.serialno"});
  ASSERT_FALSE(crashed.has_value());
  EXPECT_EQ(crashed.error().code, "adb_failed");
  EXPECT_EQ(crashed.error().stage, "identity");
}

TEST(AdbRunner, AbandonedCallKillsItsChild) {
  FakePhone phone;
  phone.add_fault({{"hang", true}});
  // The 20-second deadline lies far beyond the 2-second bound below, so a quick return can only
  // come from the stop request and not from a timeout.
  auto rt = phone.runtime(milliseconds(20000));
  std::stop_source stop;
  // Written by the worker without a lock; join() is what makes it safe to read here, so no check
  // on it may move above the join.
  std::optional<Result<std::string>> result;
  std::thread worker([&] {
    AdbContext ctx(stop.get_token());
    result = run_adb(*rt, ctx, {"devices", "-l"});
  });
  // Wait until the fake has started, then drop the call.
  EXPECT_EQ(test::wait_for_reports([&] { return phone.calls(); }, 1).size(), 1u);  // the worker is joined below
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(group_gone(calls[0].pgid));
}

TEST(AdbRunner, StopAllEndsEveryRunningCallAndLaterCallsStartNothing) {
  FakePhone phone;
  phone.add_fault({{"hang", true}});
  auto rt = phone.runtime(milliseconds(20000));
  std::optional<Result<std::string>> plain, scoped;
  std::stop_source never;  // a call's own stop that is never used
  // One call has no stop token and the other has a token that never fires, so stop_all has to
  // reach both by itself and not through their contexts.
  std::thread a([&] {
    AdbContext ctx;
    plain = run_adb(*rt, ctx, {"devices", "-l"});
  });
  std::thread b([&] {
    AdbContext ctx(never.get_token());
    scoped = run_shell(*rt, ctx, "R5CT10ABC", {"getprop", "ro.serialno"});
  });
  EXPECT_EQ(test::wait_for_reports([&] { return phone.calls(); }, 2).size(), 2u);  // the threads are joined below
  // Both children have logged themselves by now, so the runtime must count both calls. Asking
  // earlier could catch a thread that has not launched yet.
  EXPECT_EQ(rt->adb_calls().running(), 2u);

  EXPECT_TRUE(rt->adb_calls().stop_all(milliseconds(5000)));
  // Both children are reaped when stop_all returns; the threads only unwind.
  EXPECT_EQ(rt->adb_calls().running(), 0u);
  // Done before the joins on purpose: the processes have to be gone once stop_all returns, not
  // merely once the callers have finished.
  for (const auto& call : phone.calls()) EXPECT_TRUE(group_gone(call.pgid));
  a.join();
  b.join();
  ASSERT_TRUE(plain.has_value() && scoped.has_value());
  EXPECT_FALSE(plain->has_value());
  EXPECT_FALSE(scoped->has_value());

  // This context was never stopped, so the refusal comes from the runtime: stop_all is final for
  // it. The log staying at two calls shows that no child was started and then killed.
  AdbContext later;
  EXPECT_FALSE(run_adb(*rt, later, {"devices", "-l"}).has_value());
  EXPECT_EQ(phone.calls().size(), 2u);
}

TEST(AdbRunner, OverlappingCallsEachGetTheirOwnChild) {
  FakePhone phone;
  // The delay applies only to commands containing getprop, so the device list is not slowed, and
  // `pass` lets the fake still give its normal answer afterwards.
  phone.add_fault({{"when", {"getprop"}}, {"delay_ms", 200}, {"pass", true}, {"stdout", ""}});
  auto rt = phone.runtime();
  std::optional<Result<std::string>> slow;
  std::thread t([&] {
    AdbContext ctx;
    slow = run_shell(*rt, ctx, "R5CT10ABC", {"getprop", "ro.serialno"});
  });
  AdbContext ctx;
  auto list = run_adb(*rt, ctx, {"devices", "-l"});
  // The join comes before the ASSERT, since an early return with a joinable thread would terminate
  // the program. It also completes the write to `slow`.
  t.join();
  ASSERT_TRUE(list.has_value());
  // The first star opens the optional, the second the Result inside it.
  EXPECT_EQ(**slow, "R5CT10ABC");
}

}  // namespace
}  // namespace zorv
