#include "diagnostics/journal.hpp"

#include <algorithm>
#include <chrono>
#include <string>

#include "base/text.hpp"
#include "platform/files.hpp"

namespace zorv {
namespace {

std::int64_t wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A file that kept within the rotation size is read whole, so that one bad
// byte anywhere in it still empties the ring. Of a larger one (it escaped
// rotation) only the end is read, until the ring is full or as many bytes
// have been read as a file within the rotation size holds (500 of the
// journal's own lines take a fraction of it), and it is rotated at once.
constexpr std::uintmax_t oversized_read_limit = Journal::rotate_above;
// A line longer than this is passed over unread. The journal's own lines are
// far shorter, and every line of a file within the rotation size fits.
constexpr std::size_t longest_line = Journal::rotate_above;

// The ring that opening the file at `path` gives: its last 500 readable, known
// entries, read from the end of the file towards its start a block at a time,
// in memory of a block and a line.
std::deque<Record> read_ring(const std::filesystem::path& path) {
  std::deque<Record> ring;
  auto file = platform::ReadableFile::open(path);
  if (!file) return {};
  const auto size = file->size();
  if (!size) return {};
  const bool whole = *size <= Journal::rotate_above;

  bool invalid_utf8 = false;
  // One line, the last not yet taken; false ends the reading.
  auto take = [&](std::string_view line, bool ended_by_line_feed) {
    if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::is_valid_utf8(line)) {
      invalid_utf8 = true;
      return false;
    }
    if (ring.size() < Journal::ring_capacity) {
      auto entry = Record::from_json_text(line);
      if (entry && entry->is_known()) ring.push_front(std::move(*entry));
    }
    return whole || ring.size() < Journal::ring_capacity;
  };

  std::string carry;            // the end of a line whose start lies before `pos`
  bool carry_too_long = false;  // that line is longer than longest_line
  bool carry_is_last = true;    // that line is the file's last piece, ended by no line feed
  // `head` and the carry together are one whole line.
  auto take_line = [&](std::string_view head) {
    bool more = true;
    if (!carry_too_long && head.size() + carry.size() <= longest_line) {
      if (carry.empty()) {
        more = take(head, !carry_is_last);
      } else {
        carry.insert(0, head);
        more = take(carry, !carry_is_last);
      }
    }
    carry.clear();
    carry_too_long = false;
    carry_is_last = false;
    return more;
  };

  std::string block(static_cast<std::size_t>(std::min<std::uintmax_t>(Journal::read_block, *size)), '\0');
  std::uintmax_t pos = *size;
  bool more = true;
  while (more && pos > 0) {
    if (!whole && *size - pos >= oversized_read_limit) return ring;  // the carry's start is not read
    const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(block.size(), pos));
    pos -= n;
    const auto got = file->read_at(pos, std::span(block.data(), n));
    if (!got || *got != n) return {};  // unreadable, or cut short while it was read
    std::string_view rest(block.data(), n);
    for (auto nl = rest.rfind('\n'); more && nl != std::string_view::npos; nl = rest.rfind('\n')) {
      more = take_line(rest.substr(nl + 1));
      rest = rest.substr(0, nl);
    }
    if (!more || carry_too_long) continue;
    if (rest.size() + carry.size() > longest_line) {
      carry.clear();
      carry_too_long = true;
    } else {
      carry.insert(0, rest);
    }
  }
  if (more) take_line({});  // the file's first line
  if (invalid_utf8) return {};
  return ring;
}

}  // namespace

std::unique_ptr<Journal> Journal::open(std::filesystem::path data_dir, JournalOptions options) {
  auto journal = std::make_unique<Journal>(data_dir / "diagnostics.jsonl", options);
  journal->ring_ = read_ring(journal->path_);
  // A file that escaped rotation is moved aside now, not at the first entry,
  // so that no later start reads it again.
  // The journal files are the user's alone: a previous generation left
  // readable by others is made owner-only here, the journal file by its next
  // append.
  if (!journal->rotate_if_oversized()) (void)platform::restrict_to_owner(journal->previous_path());
  return journal;
}

bool Journal::rotate_if_oversized() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec || size <= rotate_above) return false;
  const auto previous = previous_path();
  std::filesystem::remove(previous, ec);
  std::filesystem::rename(path_, previous, ec);
  if (ec) return false;
  (void)platform::restrict_to_owner(previous);
  return true;
}

std::filesystem::path Journal::previous_path() const {
  auto p = path_;
  p.replace_extension("previous.jsonl");
  return p;
}

void Journal::record(std::string_view operation, std::string_view result,
                     const std::optional<AppError>& error, std::uint64_t duration_ms) {
  const std::int64_t now = options_.clock ? options_.clock() : wall_clock_seconds();
  Record entry{
      .time = now < 0 ? 0 : static_cast<std::uint64_t>(now),
      .operation = std::string(operation),
      .result = std::string(result),
      .code = error ? error->code : std::string("ok"),
      .stage = error ? error->stage : std::string("complete"),
      .duration_ms = duration_ms,
  };
  if (!entry.is_known()) return;

  if (reporter_) reporter_->track(entry);

  std::lock_guard lock(mutex_);
  if (broken_) return;
  try {
    append_locked(entry);
  } catch (...) {
    // Whatever left the protected section half done, the journal keeps
    // nothing more from now on; the fault itself goes on to the caller.
    broken_ = true;
    throw;
  }
}

void Journal::append_locked(const Record& entry) {
  if (options_.fault) options_.fault();
  ring_.push_back(entry);
  while (ring_.size() > ring_capacity) ring_.pop_front();

  // A data folder removed meanwhile comes back as the user's own (0700).
  static_cast<void>(platform::create_private_folders(path_.parent_path()));

  rotate_if_oversized();

  auto file = platform::open_owner_only_for_append(path_);
  if (!file) return;
  std::string line = entry.to_json_text();
  line.push_back('\n');
  (void)file->write_all(line);
  (void)file->close();
}

std::vector<Record> Journal::entries() const {
  std::lock_guard lock(mutex_);
  if (broken_) return {};
  return {ring_.begin(), ring_.end()};
}

}  // namespace zorv
