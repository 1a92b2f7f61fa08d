// Cost of the start's check of the user's folders (every folder walked one
// name at a time, the data folder read through and made private) on a data
// folder as a long-used installation has it: the journal and its previous
// file, restore records and their archive, and the web view's tree.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/user_folders.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

struct Home {
  Home() {
    char name[] = "/tmp/zorv-bench-XXXXXX";
    root = ::mkdtemp(name);
    data = root / ".local" / "share" / "com.zorv.assistant";
    write(data / "diagnostics.jsonl", 400000);
    write(data / "diagnostics.previous.jsonl", 1000000);
    write(data / "analytics-id", 36);
    for (int i = 0; i < 12; ++i) write(data / "backups" / ("serial-" + std::to_string(i) + ".json"), 600);
    for (int i = 0; i < 40; ++i) write(data / "backups" / "archive" / ("serial-" + std::to_string(i) + ".json.1"), 600);
    // The web view's own folders: local storage, its databases, its caches.
    for (const char* folder : {"localstorage", "databases/indexeddb/v1", "storage/salt", "mediakeys", "hsts"}) {
      for (int i = 0; i < 12; ++i) write(data / "webview" / folder / ("entry-" + std::to_string(i)), 2000);
    }
    fs::create_directories(root / ".cache" / "fontconfig");
    fs::create_directories(root / ".android");
    ::setenv("HOME", root.c_str(), 1);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path data;
};

void BM_ClaimUserFolders(benchmark::State& state) {
  Home home;
  const std::vector<zorv::platform::FolderToWrite> others{{"cache folder", "缓存文件夹", home.root / ".cache"},
                                                          {"adb's folder", "adb 的文件夹", home.root / ".android"}};
  for (auto _ : state) {
    auto claimed = zorv::platform::claim_user_folders(home.data, others);
    if (!claimed) state.SkipWithError(claimed.error().c_str());
    benchmark::DoNotOptimize(claimed);
  }
}
BENCHMARK(BM_ClaimUserFolders)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
