#include "diagnostics/journal.hpp"

#include <chrono>
#include <cstdio>
#include <iterator>

#include "base/text.hpp"

namespace zorv {
namespace {

std::int64_t wall_clock_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::unique_ptr<Journal> Journal::open(std::filesystem::path data_dir, JournalOptions options) {
  auto journal = std::make_unique<Journal>(data_dir / "diagnostics.jsonl", options);

  std::string text;
  // "e": opened close-on-exec, as every file of the program.
  if (std::FILE* in = std::fopen(journal->path_.c_str(), "rbe")) {
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) text.append(buffer, n);
    if (std::ferror(in)) text.clear();
    std::fclose(in);
  }
  if (!text::is_valid_utf8(text)) text.clear();

  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto entry = Record::from_json_text(line);
    if (!entry || !entry->is_known()) continue;
    journal->ring_.push_back(std::move(*entry));
    if (journal->ring_.size() > ring_capacity) journal->ring_.pop_front();
  }
  return journal;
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

  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);

  const auto size = std::filesystem::file_size(path_, ec);
  if (!ec && size > rotate_above) {
    const auto previous = previous_path();
    std::filesystem::remove(previous, ec);
    std::filesystem::rename(path_, previous, ec);
  }

  std::FILE* file = std::fopen(path_.c_str(), "abe");
  if (file == nullptr) return;
  std::string line = entry.to_json_text();
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

std::vector<Record> Journal::entries() const {
  std::lock_guard lock(mutex_);
  if (broken_) return {};
  return {ring_.begin(), ring_.end()};
}

}  // namespace zorv
