// One run_adb call against the simulated phone beside a plain spawn and wait
// of the same program with the same arguments: what the pipes, the deadline,
// the limits and the classification cost on top of starting the process.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device/adb_runner.hpp"

// Passed to posix_spawn below, so the child inherits ZORV_FAKE_ADB_STATE as state_dir sets it in
// this process.
extern char** environ;

namespace {

const std::filesystem::path fake_adb = ZORV_FAKE_ADB;
const zorv::ArgList list_args{"devices", "-l"};

// The static initialiser runs once, on the first call, and later calls just return the path. The
// process id in the name keeps two runs at the same time out of each other's folder.
std::filesystem::path state_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("zorv-adb-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    // The temporary stream closes at the end of this statement, so phone.json is complete before a
    // child can read it.
    std::ofstream(d / "phone.json")
        << R"({"phones":[{"usb_serial":"R5CT10ABC","props":{"ro.serialno":"R5CT10ABC","ro.product.model":"SM-A525F"}}]})";
    ::setenv("ZORV_FAKE_ADB_STATE", (d / "phone.json").c_str(), 1);
    return d;
  }();
  return dir;
}

void BM_RunAdb(benchmark::State& state) {
  zorv::AdbContext ctx;
  auto dir = state_dir();
  auto rt = zorv::Runtime::new_(fake_adb, dir / "data");
  for (auto _ : state) {
    auto out = zorv::run_adb(*rt, ctx, list_args);
    if (!out) state.SkipWithError(out.error().message.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_RunAdb)->Unit(benchmark::kMicrosecond);

void BM_SpawnAndWait(benchmark::State& state) {
  // Called for its side effects: with a filter that leaves out BM_RunAdb, nothing else would have
  // set the variable for the child.
  state_dir();
  const std::string exe = fake_adb.string();
  // The pointers lead into exe and list_args, which outlive the loop; the final null ends the
  // list, as posix_spawn requires.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : list_args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_SpawnAndWait)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Both benchmarks are registered in microseconds, so these are microseconds per iteration and
    // match the unit Finalize prints.
    for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto runner = times_.find("BM_RunAdb"), spawn = times_.find("BM_SpawnAndWait");
    // A filter may leave out either benchmark, and a ratio needs both. For example, 1500 us
    // against 1200 us prints 1.25.
    if (runner != times_.end() && spawn != times_.end() && spawn->second > 0) {
      std::printf("adb runner: one run_adb call %.0f us, plain spawn and wait %.0f us, ratio %.2f\n",
                  runner->second, spawn->second, runner->second / spawn->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(state_dir(), ec);
  return 0;
}
