// Cost of the start's check of the user's folders (every folder walked one
// name at a time, the data folder read through and, where needed, made
// private) on a data folder as a long-used installation has it: the journal
// and its previous file, restore records and their archive, and the web
// view's tree; then with restore records (a file per phone and item) up to
// 10,000 and 100,000 entries, as a shop gathers them. The check runs as every
// start after the first does, on a folder already private. Beside each size,
// the floor: a walk of the same folder that only reads each entry's owner and
// mode, which no check of the entries can go below.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/user_folders.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  const std::string content(bytes, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

struct Home {
  // A data folder of `entries` entries (or of those a long-used installation
  // has, when that is more), made private by a first start.
  explicit Home(int entries) {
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
    int count = 0;
    for (auto it = fs::recursive_directory_iterator(data); it != fs::recursive_directory_iterator(); ++it) ++count;
    for (int i = 0; count < entries; ++i, ++count) {
      write(data / "backups" / ("serial-" + std::to_string(i / 20) + "-item-" + std::to_string(i % 20) + ".json"), 600);
    }
    fs::create_directories(root / ".cache" / "fontconfig");
    fs::create_directories(root / ".android");
    others = {{"cache folder", "缓存文件夹", root / ".cache"}, {"adb's folder", "adb 的文件夹", root / ".android"}};
    ::setenv("HOME", root.c_str(), 1);
    if (!zorv::platform::claim_user_folders(data, others)) std::abort();
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path data;
  std::vector<zorv::platform::FolderToWrite> others;
};

// One home a size, made once and removed at exit.
Home& home_of(int entries) {
  static std::map<int, std::unique_ptr<Home>> homes;
  auto& home = homes[entries];
  if (!home) home = std::make_unique<Home>(entries);
  ::setenv("HOME", home->root.c_str(), 1);
  return *home;
}

void BM_ClaimUserFolders(benchmark::State& state) {
  const Home& home = home_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto claimed = zorv::platform::claim_user_folders(home.data, home.others);
    if (!claimed) state.SkipWithError(claimed.error().c_str());
    benchmark::DoNotOptimize(claimed);
  }
}

// Every entry's owner and mode below the folder `name` in `at`: opened by
// descriptor as opendir opens, read with readdir, each entry's own status
// with fstatat, never through a link.
std::uint64_t owners_and_modes(int at, const char* name) {
  const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) return 0;
  std::uint64_t seen = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    seen += st.st_uid + st.st_mode;
    if (S_ISDIR(st.st_mode)) seen += owners_and_modes(fd, entry->d_name);
  }
  ::closedir(dir);
  return seen;
}

void BM_OwnersAndModesFloor(benchmark::State& state) {
  const Home& home = home_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(owners_and_modes(AT_FDCWD, home.data.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  // Each size's claim and its floor side by side; the largest a few times
  // over, whatever the least time asked for.
  for (const int entries : {150, 10000, 100000}) {
    for (auto* run : {benchmark::RegisterBenchmark("BM_ClaimUserFolders", BM_ClaimUserFolders),
                      benchmark::RegisterBenchmark("BM_OwnersAndModesFloor", BM_OwnersAndModesFloor)}) {
      run->ArgName("entries")->Arg(entries)->Unit(benchmark::kMicrosecond);
      if (entries >= 100000) run->Iterations(3);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
