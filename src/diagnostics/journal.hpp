// The diagnostics journal: a ring of the last 500 entries in memory, appended
// line by line to diagnostics.jsonl, with one previous generation.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "diagnostics/record.hpp"
#include "base/app_error.hpp"

namespace zorv {

// What the journal hands every accepted entry to. The usage reporter
// implements it; tests fill it with their own.
class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  // Must not block, fail or call back into the journal.
  virtual void track(const Record& entry) = 0;
};

// What a journal is opened with besides its folder; the defaults are the
// system clock and no fault.
struct JournalOptions {
  // The clock the entries are stamped with: seconds since 1970, may be negative.
  std::int64_t (*clock)() = nullptr;
  // Called inside the locked section of every append, so that a fault can be
  // raised there.
  void (*fault)() = nullptr;
};

class Journal {
 public:
  static constexpr std::size_t ring_capacity = 500;
  static constexpr std::uintmax_t rotate_above = 262144;
  // Opening reads the file from its end in blocks of this size.
  static constexpr std::size_t read_block = 65536;

  // Never fails: an unreadable or invalid file gives an empty ring. Reads
  // what the ring needs: a file within the rotation size whole, of a larger
  // one only its end, and moves a larger one to the previous generation at
  // once. The previous generation is made owner-only (0600).
  static std::unique_ptr<Journal> open(std::filesystem::path data_dir, JournalOptions options = {});

  // Builds the entry with the current time; unknown entries are dropped
  // silently. File errors are passed over: the caller cannot tell whether the
  // entry reached the file (created 0600, whatever the umask). An exception
  // raised while the entry is kept (the options' fault, a failed allocation)
  // breaks the journal for good and goes on to the caller.
  void record(std::string_view operation, std::string_view result,
              const std::optional<AppError>& error, std::uint64_t duration_ms);

  // A copy of the ring, oldest first (empty once the journal is broken).
  std::vector<Record> entries() const;

  // Set once at start-up, before the journal is shared.
  void set_usage_reporter(std::shared_ptr<UsageReporter> reporter) { reporter_ = std::move(reporter); }
  const std::shared_ptr<UsageReporter>& usage_reporter() const { return reporter_; }

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path previous_path() const;

  Journal(std::filesystem::path path, JournalOptions options) : path_(std::move(path)), options_(options) {}

 private:
  void append_locked(const Record& entry);
  // Moves a journal file past the rotation size to the previous generation,
  // made owner-only; true when it did.
  bool rotate_if_oversized();

  std::filesystem::path path_;
  std::shared_ptr<UsageReporter> reporter_;
  const JournalOptions options_;
  mutable std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  std::deque<Record> ring_;  // guarded by mutex_
};

}  // namespace zorv
