/*
 * Runs one adb child per call and turns its end into text or an AppError. Both public routes meet
 * in run_to_completion, which sets the child's limits, ties its stop token to the context and the
 * runtime's call count, and gives every fault of the run an error code. From there run_adb passes
 * the exit code and both streams to classify_adb_output, while run_adb_unclassified hands them
 * back untouched. The context carries state between calls, so their order matters.
 */
#include "device/adb_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "device/adb_parsers.hpp"
#include "base/text.hpp"
#include "platform/child_process.hpp"

namespace zorv {
namespace {

AppError runner_error(std::string_view code, std::string_view stage, std::string_view message, bool retryable) {
  return AppError::new_(code, stage, message, retryable);
}

}  // namespace

AdbContext::AdbContext(std::stop_token stop, std::optional<TimePoint> first_call_by)
    : stop_(std::move(stop)), first_call_by_(first_call_by) {}

// Leaves nullopt behind, so a second call gets nothing. There is no lock, hence the calls of one
// context must follow one another.
std::optional<AdbContext::TimePoint> AdbContext::take_first_call_by() { return std::exchange(first_call_by_, std::nullopt); }

AppError adb_timeout_error(std::string_view stage) {
  return runner_error("adb_timeout", stage, "操作超时，请检查手机、网络和端口后重试", true);
}

// Nothing notifies `wake` and the predicate stays false, so a spurious wake-up just waits on; only
// the duration or a stop ends it.
void adb_pause(const AdbContext& ctx, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, ctx.stop(), duration, [] { return false; });
}

namespace {

Result<AdbRun> run_to_completion(const Runtime& rt, AdbContext& ctx, const ArgList& args,
                                 const std::optional<std::string>& input) {
  const std::string_view stage = adb_stage(args);
  platform::ChildSpec job;
  job.executable = rt.adb_path();
  job.args = args;
  if (input) job.input = *input + "\n";
  job.timeout = rt.timeout();
  if (const auto first_call_by = ctx.take_first_call_by()) {
    // Rounded up, so 0.4 ms left counts as 1 ms and not as a moment already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first_call_by - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return fail(adb_timeout_error(stage));
    // The deadline can only shorten the limit: with a 10 s timeout, 4 s left gives 4 s, 20 s left
    // still gives 10 s.
    job.timeout = std::min(job.timeout, left);
  }
  job.stdout_limit = 2097152;
  job.stderr_limit = 65536;
  job.chunk = 8192;

  // The child ends when the action's call is dropped or when the program
  // exits; the exit waits for the count to fall, so it is held until
  // run_child has reaped the child.
  AdbCalls& calls = rt.adb_calls();
  AdbCalls::Running running(calls);
  std::stop_source either;
  // A callback on a token already stopped runs at once, so an earlier stop still reaches the
  // child. Both callbacks are declared after `either` and so are gone before it.
  std::stop_callback on_exit(calls.token(), [&either] { either.request_stop(); });
  std::stop_callback on_drop(ctx.stop(), [&either] { either.request_stop(); });
  job.stop = either.get_token();

  auto run = platform::run_child(job);
  if (!run) {
    switch (run.error()) {
      case platform::ChildFault::spawn_failed:
        return fail(runner_error("adb_missing", stage, "无法启动内置 ADB，请重新安装应用或检查文件权限", false));
      case platform::ChildFault::timed_out:
        return fail(adb_timeout_error(stage));
      case platform::ChildFault::input_failed:
        return fail(runner_error("pair_failed", stage, "配对连接已中断", true));
      case platform::ChildFault::output_limit:
        return fail(runner_error("output_limit", stage, "ADB 返回内容过多，已停止操作", false));
      case platform::ChildFault::read_failed:
        return fail(runner_error("adb_failed", stage, "无法读取 ADB 结果", true));
      case platform::ChildFault::wait_failed:
      // A stopped call has the same code as a failed wait; only the context's token tells them
      // apart.
      case platform::ChildFault::cancelled:
        return fail(runner_error("adb_failed", stage, "ADB 进程异常结束", true));
    }
  }
  return AdbRun{run->exit_code, std::move(run->out), std::move(run->err)};
}

}  // namespace

Result<AdbRun> run_adb_unclassified(const Runtime& rt, AdbContext& ctx, const ArgList& args) {
  return run_to_completion(rt, ctx, args, std::nullopt);
}

Result<std::string> run_adb(const Runtime& rt, AdbContext& ctx, const ArgList& args,
                            const std::optional<std::string>& input) {
  auto run = run_to_completion(rt, ctx, args, input);
  if (!run) return fail(run.error());
  return classify_adb_output(args, run->exit_code, run->out, run->err);
}

Result<std::string> run_shell(const Runtime& rt, AdbContext& ctx, std::string_view serial, const ArgList& args) {
  // A refused serial starts no child and leaves the first call's deadline untaken.
  if (auto ok = validate_serial(serial); !ok) return fail(ok.error());
  return run_adb(rt, ctx, shell_call(serial, args));
}

}  // namespace zorv
