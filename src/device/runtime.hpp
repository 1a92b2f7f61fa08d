// The device state that lives as long as the process: where adb is, where the
// restore records live, the journal, the ADB time limit, the clocks and watch
// points of the device work, and the operation permit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>

#include "diagnostics/journal.hpp"
#include "base/app_error.hpp"
#include "platform/files.hpp"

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

// The adb children running at any moment, so that the exit can end them: one
// stop for all of them, and a count of the children not yet reaped.
class AdbCalls {
 public:
  AdbCalls() = default;
  AdbCalls(const AdbCalls&) = delete;
  AdbCalls& operator=(const AdbCalls&) = delete;

  // Stopped once by stop_all; every adb call watches it.
  std::stop_token token() const { return stop_.get_token(); }

  // Counts one child from before its start until after it has been reaped.
  class Running {
   public:
    explicit Running(AdbCalls& calls);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    AdbCalls& calls_;
  };

  // Stops every running call (each kills its child's process group and reaps
  // the child) and waits until none is left, at most `limit`. Calls made
  // afterwards start no child. True when every child was reaped in time.
  bool stop_all(std::chrono::milliseconds limit);

  std::size_t running() const;

 private:
  std::stop_source stop_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;  // guarded by mutex_
};

inline constexpr const char* busy_message = "设备操作或更新安装正在进行，请完成后重试";

using ActionClock = std::chrono::steady_clock::time_point (*)();
using ArchiveClock = std::chrono::system_clock::time_point (*)();
enum class SaveStep;  // the steps of save_backup (device/backup.hpp)
using SaveStepHook = void (*)(SaveStep);

// How a Runtime is made: the limit of each adb call, and the clocks and watch
// points of the device work. The defaults are what the program runs with: 20 s,
// the real clocks and nothing watching.
struct RuntimeOptions {
  std::chrono::milliseconds adb_timeout{20000};
  // Times each device action for its journal entry (default: the steady clock).
  ActionClock action_clock = nullptr;
  // Names the archived restore records (default: the system clock).
  ArchiveClock archive_clock = nullptr;
  // Called after each step of save_backup, so that the writer can be stopped there.
  SaveStepHook save_step = nullptr;
  // Called with the folder after each sync of a folder of the restore records.
  platform::FolderSynced folder_synced{};
};

class Runtime {
 public:
  static std::shared_ptr<Runtime> new_(std::filesystem::path adb_path, std::filesystem::path data_dir,
                                       RuntimeOptions options = {});

  // Try-only: fails at once with `busy` (retryable) while the permit is held.
  Result<OperationPermit> acquire_operation() const;

  const std::filesystem::path& adb_path() const { return adb_path_; }
  const std::filesystem::path& backups_dir() const { return backups_dir_; }
  Journal& journal() const { return *journal_; }
  std::chrono::milliseconds timeout() const { return options_.adb_timeout; }
  const RuntimeOptions& options() const { return options_; }
  AdbCalls& adb_calls() const { return *adb_calls_; }

  Runtime(std::filesystem::path adb_path, std::filesystem::path data_dir, RuntimeOptions options);

 private:
  std::filesystem::path adb_path_;
  std::filesystem::path backups_dir_;
  std::unique_ptr<Journal> journal_;
  const RuntimeOptions options_;
  std::shared_ptr<std::atomic<bool>> operation_lock_;
  std::unique_ptr<AdbCalls> adb_calls_;
};

}  // namespace zorv
