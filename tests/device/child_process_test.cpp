// The child-process layer under the adb runner, with /bin/sh as the child.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

namespace zorv::platform {
namespace {

ChildSpec shell(const std::string& script) {
  ChildSpec spec;
  spec.executable = "/bin/sh";
  spec.args = {"-c", script};
  spec.timeout = std::chrono::seconds(10);
  return spec;
}

TEST(ChildProcess, InputTheChildRefusesIsAnInputFaultNotASignal) {
  auto spec = shell("exec 0<&-; sleep 0.2");
  spec.input = std::string(1 << 20, 'x');  // far more than a pipe holds
  auto r = run_child(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ChildFault::input_failed);
}

TEST(ChildProcess, ExitCodesAndBothStreams) {
  auto r = run_child(shell("read line; echo \"got $line\"; echo oops >&2; exit 3"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3u);
  EXPECT_EQ(r->out, "got \n");  // no input: standard input was closed at once
  EXPECT_EQ(r->err, "oops\n");

  auto spec = shell("read line; echo \"got $line\"");
  spec.input = "123456\n";
  EXPECT_EQ(run_child(spec)->out, "got 123456\n");
  spec.input = "";
  EXPECT_EQ(run_child(spec)->out, "got \n");

  auto killed = run_child(shell("kill -9 $$"));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->exit_code, 137u);
}

TEST(ChildProcess, AStopRequestedBeforehandStartsNothing) {
  std::stop_source stop;
  stop.request_stop();
  auto spec = shell("exit 0");
  spec.stop = stop.get_token();
  EXPECT_EQ(run_child(spec).error(), ChildFault::cancelled);
}

}  // namespace
}  // namespace zorv::platform
