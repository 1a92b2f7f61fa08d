// The child-process layer under the adb runner, with /bin/sh as the child.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

ChildSpec shell(const std::string& script) {
  ChildSpec job;
  job.executable = "/bin/sh";
  job.args = {"-c", script};
  job.timeout = std::chrono::seconds(10);
  return job;
}

TEST(ChildProcess, InputTheChildRefusesIsAnInputFaultNotASignal) {
  auto job = shell("exec 0<&-; sleep 0.2");
  job.input = std::string(1 << 20, 'x');  // far more than a pipe holds
  auto r = run_child(job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChildFault::input_failed);
}

TEST(ChildProcess, ExitCodesAndBothStreams) {
  auto r = run_child(shell("read line; echo \"got $line\"; echo oops >&2; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3u);
  EXPECT_EQ(r->out, "got \n");  // no input: standard input was closed at once
  EXPECT_EQ(r->err, "oops\n");

  auto job = shell("read line; echo \"got $line\"");
  job.input = "123456\n";
  EXPECT_EQ(run_child(job)->out, "got 123456\n");
  job.input = "";
  EXPECT_EQ(run_child(job)->out, "got \n");

  auto killed = run_child(shell("kill -9 $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 137u);
}

TEST(ChildProcess, AStopRequestedBeforehandStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto job = shell("exit 0");
  job.stop = stop.get_token();
  EXPECT_EQ(run_child(job).error(), ChildFault::cancelled);
}

}  // namespace
}  // namespace zorv::platform
