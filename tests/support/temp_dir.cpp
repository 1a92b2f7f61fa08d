#include "support/temp_dir.hpp"

#include <time.h>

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
  const auto now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
  };
  const auto began = now();
  while (now().tv_sec == began.tv_sec) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(1000000000 - now().tv_nsec) + std::chrono::milliseconds(1));
  }
}

}  // namespace zorv::test
