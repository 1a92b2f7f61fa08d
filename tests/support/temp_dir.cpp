#include "support/temp_dir.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zorv::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorv-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void past_this_second() {
  // A change may be stamped with the precise clock, which runs ahead of the
  // coarse one that the check reads: the coarse clock waits out the second
  // that the precise one has reached.
  timespec stamped{};
  ::clock_gettime(CLOCK_REALTIME, &stamped);
  for (;;) {
    timespec coarse{}, now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (coarse.tv_sec > stamped.tv_sec) return;
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long left = (stamped.tv_sec + 1 - now.tv_sec) * 1000000000LL - now.tv_nsec;
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max(left, 0LL)) + std::chrono::milliseconds(1));
  }
}

}  // namespace zorv::test
