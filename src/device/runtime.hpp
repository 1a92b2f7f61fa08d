// The device state that lives as long as the process: where adb is, where the
// restore records live, the journal, the ADB time limit and the operation permit.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "diagnostics/journal.hpp"
#include "base/app_error.hpp"

namespace zorv {

// The one permit that lets a single device action or update installation run.
// Owned and movable; the permit goes back exactly when the token is destroyed.
class OperationPermit {
 public:
  OperationPermit(OperationPermit&& other) noexcept = default;
  OperationPermit& operator=(OperationPermit&& other) noexcept {
    if (this != &other) {
      release();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  OperationPermit(const OperationPermit&) = delete;
  OperationPermit& operator=(const OperationPermit&) = delete;
  ~OperationPermit() { release(); }

 private:
  friend class Runtime;
  explicit OperationPermit(std::shared_ptr<std::atomic<bool>> source) : source_(std::move(source)) {}
  void release() {
    if (source_) {
      source_->store(false, std::memory_order_release);
      source_.reset();
    }
  }
  std::shared_ptr<std::atomic<bool>> source_;  // true while held
};

inline constexpr const char* busy_message = "设备操作或更新安装正在进行，请完成后重试";

class Runtime {
 public:
  static constexpr std::chrono::milliseconds adb_timeout{20000};

  static std::shared_ptr<Runtime> new_(std::filesystem::path adb_path, std::filesystem::path data_dir);
  // Tests may shorten the per-call ADB limit; production always uses 20 s.
  static std::shared_ptr<Runtime> new_for_test(std::filesystem::path adb_path,
                                               std::filesystem::path data_dir,
                                               std::chrono::milliseconds timeout);

  // Try-only: fails at once with `busy` (retryable) while the permit is held.
  Result<OperationPermit> acquire_operation() const;

  const std::filesystem::path& adb_path() const { return adb_path_; }
  const std::filesystem::path& backups_dir() const { return backups_dir_; }
  Journal& journal() const { return *journal_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  Runtime(std::filesystem::path adb_path, std::filesystem::path data_dir, std::chrono::milliseconds timeout);

 private:
  std::filesystem::path adb_path_;
  std::filesystem::path backups_dir_;
  std::unique_ptr<Journal> journal_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<std::atomic<bool>> operation_lock_;
};

}  // namespace zorv
