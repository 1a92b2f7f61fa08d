// A fresh folder per test, removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zorv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);

// Waits until the clock that a check of the user's folders reads has passed
// into the whole second after the one in which every change made so far was
// stamped: what was made before is then older than a check that begins after
// (root's command gives back only what has not changed since the second in
// which the check began).
void past_this_second();

}  // namespace zorv::test
