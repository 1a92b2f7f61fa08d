// Cost of one Journal::record: the ring, the size test, open, append, close.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "diagnostics/journal.hpp"

static void BM_JournalRecord(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "zorv-journal-bench";
  std::filesystem::remove_all(dir);
  auto journal = zorv::Journal::open(dir);
  for (auto _ : state) {
    journal->record("pair", "success", std::nullopt, 1532);
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_JournalRecord);

BENCHMARK_MAIN();
