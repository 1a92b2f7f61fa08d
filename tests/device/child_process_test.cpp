// The child-process layer under the adb runner, with /bin/sh as the child;
// what the children inherit, with the simulated phone listing its descriptors.
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/fake_phone.hpp"
#include "support/processes.hpp"

namespace zorv::platform {
namespace {

// A restarted test program (see RestartedProgramInheritsOnlyTheStandardStreams)
// writes the descriptors it was started with to the file named here and ends
// before any test runs.
constexpr const char* probe_variable = "ZORV_TEST_DESCRIPTOR_PROBE";
const bool probed = [] {
  const char* path = std::getenv(probe_variable);
  if (path == nullptr) return false;
  std::vector<int> open;
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.push_back(fd);
  }
  std::ofstream out(path);
  for (int fd : open) out << fd << "\n";
  out.close();
  std::_Exit(0);
}();

// A restarted test program (see RestartedProgramStartsWithTheUsersFileMask)
// writes the file mask it was started with to the file named here.
constexpr const char* mask_probe_variable = "ZORV_TEST_FILE_MASK_PROBE";
const bool mask_probed = [] {
  const char* path = std::getenv(mask_probe_variable);
  if (path == nullptr) return false;
  const mode_t mask = ::umask(0);
  std::ofstream(path) << std::oct << mask << "\n";
  std::_Exit(0);
}();

// Descriptors a careless library leaves open: no close-on-exec.
struct Leaked {
  Leaked() : file(::open("/dev/null", O_RDONLY)), socket(::socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Leaked() {
    ::close(file);
    ::close(socket);
  }
  int file;
  int socket;
};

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

TEST(ChildProcess, ChildrenInheritOnlyTheStandardStreams) {
  Leaked leaked;
  ASSERT_GT(leaked.file, 2);
  ASSERT_GT(leaked.socket, 2);
  test::FakePhone phone;

  ChildSpec job;
  job.executable = test::fake_adb_path();
  job.args = {"devices"};
  ASSERT_TRUE(run_child(job).has_value());
  // The standard streams stay the caller's own; the fake prints to them.
  auto waited = test::run_and_wait(test::fake_adb_path().string(), {"version"});
  ASSERT_TRUE(waited.has_value()) << waited.error();

  const auto calls = phone.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << call.args[0];
}

// Restarts this test program in a child after `prepare` ran there; fails
// unless the restarted program ran and ended with 0.
::testing::AssertionResult restarted_in_child(const std::function<void()>& prepare) {
  const pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    prepare();
    (void)exec_self({"child_process_probe"});
    std::_Exit(99);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "the child was not waited for";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "the program did not start again";
  }
  return ::testing::AssertionSuccess();
}

TEST(ChildProcess, RestartedProgramInheritsOnlyTheStandardStreams) {
  ASSERT_FALSE(probed);
  test::TempDir dir;
  const auto listing = dir / "fds";
  ASSERT_TRUE(restarted_in_child([&] {
    static Leaked leaked;  // open until the restart
    ::setenv(probe_variable, listing.c_str(), 1);
  }));
  std::istringstream lines(test::read_file(listing));
  std::vector<int> fds;
  for (int fd; lines >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2}));
}

// The program keeps what it creates private, but a restart after an update
// starts with the mask the user started it with, not with the program's own.
TEST(ChildProcess, RestartedProgramStartsWithTheUsersFileMask) {
  ASSERT_FALSE(mask_probed);
  test::TempDir dir;
  const auto probe = dir / "mask";
  ASSERT_TRUE(restarted_in_child([&] {
    ::umask(027);
    keep_new_files_private();
    ::setenv(mask_probe_variable, probe.c_str(), 1);
  }));
  EXPECT_EQ(test::read_file(probe), "27\n");
}

}  // namespace
}  // namespace zorv::platform
