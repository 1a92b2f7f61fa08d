// Cost of one Journal::record (the ring, the size test, open, append, close)
// and of Journal::open with journals of several sizes and shapes: its time
// and the peak of the heap it takes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "diagnostics/journal.hpp"

namespace {

// Every allocation of the process is counted, so that a benchmark can read
// the peak of the heap over what it measures.
std::atomic<std::size_t> heap_live{0};
std::atomic<std::size_t> heap_peak{0};
constexpr std::size_t header = alignof(std::max_align_t);

void count_allocation(std::size_t n) {
  const auto now = heap_live.fetch_add(n) + n;
  auto peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  auto* block = static_cast<char*>(std::malloc(n + header));
  if (block == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(block) = n;
  count_allocation(n);
  return block + header;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<char*>(p) - header;
  heap_live.fetch_sub(*reinterpret_cast<std::size_t*>(block));
  std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;

fs::path bench_folder(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("zorv-journal-bench-") + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Writes whole lines `line` (with its line feed) while the file stays within
// `size` bytes and `count` lines.
void write_journal(const fs::path& path, const std::string& line, std::uintmax_t size, std::uintmax_t count) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::uintmax_t written = 0, lines = 0; written + line.size() <= size && lines < count; ++lines) {
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    written += line.size();
  }
}

const std::string good_line =
    R"({"time":1700000000,"operation":"devices","result":"success","code":"ok","stage":"complete","duration_ms":12})"
    "\n";
const std::string garbage_line = "{\"time\":1700000000,\"operation\":\"devices\" <- cut short\n";

enum JournalFile { none, empty, rotation_size, mb_200, million_garbage_lines };

void BM_JournalOpen(benchmark::State& state, JournalFile kind) {
  const auto dir = bench_folder("open");
  const auto path = dir / "diagnostics.jsonl";
  const auto previous = dir / "diagnostics.previous.jsonl";
  switch (kind) {
    case none: break;
    case empty: write_journal(path, good_line, 0, 0); break;
    case rotation_size: write_journal(path, good_line, zorv::Journal::rotate_above, UINTMAX_MAX); break;
    case mb_200: write_journal(path, good_line, 200u << 20, UINTMAX_MAX); break;
    case million_garbage_lines: write_journal(path, garbage_line, UINTMAX_MAX, 1'000'000); break;
  }
  std::size_t peak = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    const auto before = heap_live.load();
    heap_peak = before;
    {
      auto journal = zorv::Journal::open(dir);
      entries = journal->entries().size();
      benchmark::DoNotOptimize(journal);
    }
    peak = std::max(peak, heap_peak.load() - before);
    state.PauseTiming();
    // An oversized journal is moved aside by the open: put it back.
    if (!fs::exists(path) && fs::exists(previous)) fs::rename(previous, path);
    state.ResumeTiming();
  }
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["entries"] = static_cast<double>(entries);
  fs::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_JournalOpen, no_file, none)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalOpen, empty, empty)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalOpen, full_256KiB, rotation_size)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalOpen, oversized_200MB, mb_200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_JournalOpen, million_garbage_lines, million_garbage_lines)->Unit(benchmark::kMicrosecond);

void BM_JournalRecord(benchmark::State& state) {
  const auto dir = bench_folder("record");
  auto journal = zorv::Journal::open(dir);
  for (auto _ : state) {
    journal->record("pair", "success", std::nullopt, 1532);
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}
BENCHMARK(BM_JournalRecord);

}  // namespace

BENCHMARK_MAIN();
