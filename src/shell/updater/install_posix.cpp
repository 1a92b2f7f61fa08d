/*
 * Replaces the program file through POSIX calls. The release goes into a temporary file in the
 * program's own folder, because a rename cannot cross file systems; it is synced, given its mode
 * and closed before the rename, so the program's name does not point at a half-written file. A
 * failure up to the rename unlinks the temporary file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shell/updater/install.hpp"

namespace zorv::updater {
namespace {

AppError io_failure(std::string_view step, int error) {
  return AppError::new_(error == EACCES || error == EPERM || error == EROFS ? "permission_denied" : "unexpected",
                        "validation", "无法安装更新（" + std::string(step) + "：" + std::strerror(error) + "）", false);
}

// Owns one descriptor. close() resets it to -1, so the destructor does not close it again, and on
// a negative descriptor it does nothing and gives 0.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  int close() {
    const int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  // write may take fewer bytes than asked, so the loop goes on with the rest; an interrupted call
  // is repeated with the same data.
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(io_failure("写入", errno));
    }
    data = data.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

Result<void> replace_executable(std::span<const std::uint8_t> release, const std::filesystem::path& executable) {
  const auto folder = executable.has_parent_path() ? executable.parent_path() : std::filesystem::path(".");
  // mkostemp overwrites the six X in place, so this has to be a mutable string; afterwards it
  // holds the real name.
  std::string temporary = (folder / ("." + executable.filename().string() + ".update-XXXXXX")).string();
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(io_failure("创建文件", errno));

  // The new program keeps the permissions of the old one, and is executable.
  mode_t mode = 0755;
  // An old mode of 0640 becomes 0751. If stat fails, 0755 stays.
  if (struct stat current{}; ::stat(executable.c_str(), &current) == 0) mode = (current.st_mode & 07777) | 0111;

  auto written = write_all(file.get(), release);
  int error = 0;
  const char* step = nullptr;
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::fsync(file.get()) != 0) {
    // errno is saved at once, since the unlink below may change it.
    error = errno, step = "同步";
  } else if (::fchmod(file.get(), mode) != 0) {
    error = errno, step = "设置权限";
  } else if (file.close() != 0) {
    error = errno, step = "关闭";
  } else if (::rename(temporary.c_str(), executable.c_str()) != 0) {
    error = errno, step = "替换程序";
  }
  if (step != nullptr) {
    ::unlink(temporary.c_str());
    return fail(io_failure(step, error));
  }
  // The rename is durable once the folder is synced; a failure here leaves the
  // new program in place, so it is not reported.
  if (Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir.get() >= 0) {
    ::fsync(dir.get());
  }
  return {};
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

}  // namespace zorv::updater
