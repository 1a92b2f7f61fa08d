/*
 * Sets up the device state of the process, counts adb children so that an exit can wait for them,
 * and hands out the one operation permit. A Running object holds the count up for its lifetime,
 * and stop_all waits for zero.
 */
#include "device/runtime.hpp"

namespace zorv {

Runtime::Runtime(std::filesystem::path adb_path, std::filesystem::path data_dir, RuntimeOptions options)
    : adb_path_(std::move(adb_path)),
      backups_dir_(data_dir / "backups"),
      journal_(),
      options_(std::move(options)),
      operation_lock_(std::make_shared<std::atomic<bool>>(false)),
      adb_calls_(std::make_unique<AdbCalls>()) {
  // The data folder is the user's own (0700) before its first file is written;
  // when it cannot be made here, the journal reports its own failure to write.
  static_cast<void>(platform::create_private_folders(data_dir));
  // Moved from only now, since the backups path and the folder creation above still read data_dir.
  journal_ = Journal::open(std::move(data_dir));
}

std::shared_ptr<Runtime> Runtime::new_(std::filesystem::path adb_path, std::filesystem::path data_dir,
                                       RuntimeOptions options) {
  return std::make_shared<Runtime>(std::move(adb_path), std::move(data_dir), std::move(options));
}

AdbCalls::Running::Running(AdbCalls& calls) : calls_(calls) {
  std::lock_guard lock(calls_.mutex_);
  ++calls_.running_;
}

AdbCalls::Running::~Running() {
  {
    std::lock_guard lock(calls_.mutex_);
    --calls_.running_;
  }
  calls_.idle_.notify_all();
}

bool AdbCalls::stop_all(std::chrono::milliseconds limit) {
  // Requested before the wait so that running calls can begin to end; wait_for releases the mutex
  // meanwhile, letting their destructors count down.
  stop_.request_stop();
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

std::size_t AdbCalls::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

Result<OperationPermit> Runtime::acquire_operation() const {
  bool expected = false;
  // Tests and sets the flag in one step, so two callers cannot both get the permit.
  if (!operation_lock_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return fail(AppError::new_("busy", "validation", busy_message, true));
  }
  return OperationPermit(operation_lock_);
}

}  // namespace zorv
