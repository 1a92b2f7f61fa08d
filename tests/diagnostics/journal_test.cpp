/*
 * Runs Journal against real files in temporary folders: a test lays down diagnostics.jsonl, opens
 * it or records through it, then looks at the entries in memory, the files on disk or what a
 * Collector was handed. The helpers build record lines and files of exact sizes, so the limits of
 * 500 entries, of 262144 bytes and of a read block are met to the byte. Times, set in a line or
 * given by a replaced clock, mostly serve as labels that tell which entries stayed and in what
 * order. Opening the same folder again plays the next start of the program.
 */
#include "diagnostics/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Gives the JSON text without a line feed, which callers add themselves. An op the journal does
// not know, such as inspect_setup, still gives well-formed text, so it tests the check on words
// apart from the parsing.
std::string line(std::uint64_t time, const char* op = "pair", std::uint64_t duration = 0) {
  return Record{time, op, "success", "ok", "complete", duration}.to_json_text();
}

std::vector<std::uint64_t> times(const Journal& j) {
  std::vector<std::uint64_t> out;
  for (const auto& r : j.entries()) out.push_back(r.time);
  return out;
}

// Keeps the records handed on by a journal, in the order they arrive. The tests read seen without
// the lock, which holds only because they do so after record has returned on their own thread.
class Collector : public UsageReporter {
 public:
  void track(const Record& entry) override {
    std::lock_guard lock(mutex);
    seen.push_back(entry);
  }
  std::mutex mutex;
  std::vector<Record> seen;
};

// One journal file line and whether opening keeps it.
struct LineCase {
  const char* name;
  std::string text;
  bool kept;
};

// Each text is the only line of a fresh journal, so the entry count is 1 when it is kept and 0
// when it is dropped. Numbers must be plain integers that fit in 64 unsigned bits:
// 18446744073709551615 is kept and one more is dropped. An array is read by position and needs
// exactly six items. An extra key is ignored, unless its value nests too deep.
TEST(JournalOpen, ReadsOnlyGoodKnownLines) {
  const std::string good = line(7);
  const LineCase cases[] = {
      {"good", good, true},
      {"extra key", R"({"time":7,"x":{"y":[1,2]},"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", true},
      {"keys in another order", R"({"duration_ms":0,"stage":"complete","code":"ok","result":"success","operation":"pair","time":7})", true},
      {"white space around", " \t" + good + "  ", true},
      {"extra key nested 60,000 deep", R"({"time":7,"x":)" + std::string(60000, '[') + std::string(60000, ']') +
                                          R"(,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})",
       false},
      {"unknown word", line(7, "inspect_setup"), false},
      {"repeated key", R"({"time":7,"time":8,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", false},
      {"time -1", R"({"time":-1,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", false},
      {"duration 1.5", R"({"time":7,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":1.5})", false},
      {"duration 1e3", R"({"time":7,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":1e3})", false},
      {"duration 1.0", R"({"time":7,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":1.0})", false},
      {"time past u64", R"({"time":18446744073709551616,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", false},
      {"time u64 max", R"({"time":18446744073709551615,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", true},
      {"code null", R"({"time":7,"operation":"pair","result":"success","code":null,"stage":"complete","duration_ms":0})", false},
      {"time as string", R"({"time":"7","operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0})", false},
      {"array of 5", R"([7,"pair","success","ok","complete"])", false},
      {"array of 6", R"([7,"pair","success","ok","complete",0])", true},
      {"array of 7", R"([7,"pair","success","ok","complete",0,1])", false},
      {"text after the object", good + "x", false},
      {"byte-order mark before", "\xEF\xBB\xBF" + good, false},
      {"a bare string", R"("pair")", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / "diagnostics.jsonl", c.text + "\n");
    auto j = Journal::open(dir.path());
    EXPECT_EQ(j->entries().size(), c.kept ? 1u : 0u) << c.name;
  }
}

// A bad line costs only itself, but a byte that is not UTF-8 costs the whole file: the two good
// lines before \xff are dropped too, so 0 are kept and not 2.
TEST(JournalOpen, LineEndingsAndBadBytes) {
  const struct {
    const char* name;
    std::string file;
    std::size_t kept;
  } cases[] = {
      {"CRLF", line(1) + "\r\n" + line(2) + "\r\n", 2},
      {"blank lines", "\n" + line(1) + "\n\n\r\n" + line(2) + "\n", 2},
      {"last line without a line feed", line(1) + "\n" + line(2), 2},
      {"one invalid UTF-8 byte", line(1) + "\n" + line(2) + "\n\xff\n", 0},
      {"missing file", "", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Empty text stands for no file at all, so that case opens a folder without a journal and
    // expects no entries and no failure.
    if (!c.file.empty()) write_file(dir / "diagnostics.jsonl", c.file);
    EXPECT_EQ(Journal::open(dir.path())->entries().size(), c.kept) << c.name;
  }
}

TEST(JournalRing, KeepsTheNewest500) {
  {
    TempDir dir;
    // Static, so that the clock lambda can read it without capturing anything.
    static std::atomic<std::int64_t> clock_value{0};
    auto j = Journal::open(dir.path(), {.clock = [] { return clock_value.load(); }});
    for (std::int64_t t = 1; t <= 501; ++t) {
      clock_value = t;
      j->record("pair", "success", std::nullopt, 0);
    }
    auto got = times(*j);
    // Times 1 to 501 went in and the ring holds 500, so only time 1 has been pushed out.
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front(), 2u);
    EXPECT_EQ(got.back(), 501u);
  }
  {
    TempDir dir;
    std::string file;
    // The 600 lines come to less than 60,000 bytes, far below the rotation size, so this case
    // tests the limit on entries alone: 600 - 500 = 100 are dropped and the first one left is 101.
    for (int i = 1; i <= 600; ++i) file += line(static_cast<std::uint64_t>(i)) + "\n";
    write_file(dir / "diagnostics.jsonl", file);
    auto j = Journal::open(dir.path(), {.clock = [] { return std::int64_t{9999}; }});
    auto got = times(*j);
    ASSERT_EQ(got.size(), 500u);
    EXPECT_EQ(got.front(), 101u);
    EXPECT_EQ(got.back(), 600u);
    // The ring is already full from the file, so one new entry pushes out exactly one old one,
    // 101.
    j->record("pair", "success", std::nullopt, 0);
    got = times(*j);
    EXPECT_EQ(got.front(), 102u);
    EXPECT_EQ(got.back(), 9999u);
  }
}

std::string file_of_size(std::size_t size) {
  // Pad one record line with an extra key until the file has exactly `size` bytes.
  const std::string head = R"({"time":1,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0,"pad":")";
  const std::string tail = "\"}\n";
  // The size must be at least 105, the 102 bytes of head and 3 of tail. Below that the unsigned
  // subtraction wraps round to a huge padding length.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The size is judged before the new line is added. A file of exactly 262144 bytes is still
// appended to and so ends up larger, while one byte more sends it to diagnostics.previous.jsonl,
// replacing what was there.
TEST(JournalRotation, RotatesOnlyPast262144Bytes) {
  {
    TempDir dir;
    write_file(dir / "diagnostics.jsonl", file_of_size(262144));
    write_file(dir / "diagnostics.previous.jsonl", "old\n");
    auto j = Journal::open(dir.path());
    j->record("app_start", "success", std::nullopt, 0);
    const auto text = read_file(dir / "diagnostics.jsonl");
    EXPECT_GT(text.size(), 262144u);
    EXPECT_EQ(read_file(dir / "diagnostics.previous.jsonl"), "old\n");
  }
  {
    TempDir dir;
    const auto big = file_of_size(262145);
    write_file(dir / "diagnostics.jsonl", big);
    write_file(dir / "diagnostics.previous.jsonl", "old\n");
    // Opening already moves the file of 262145 bytes aside, so the record below starts a new file
    // that holds its line alone.
    auto j = Journal::open(dir.path(), {.clock = [] { return std::int64_t{42}; }});
    j->record("app_start", "success", std::nullopt, 0);
    EXPECT_EQ(read_file(dir / "diagnostics.jsonl"),
              R"({"time":42,"operation":"app_start","result":"success","code":"ok","stage":"complete","duration_ms":0})"
              "\n");
    EXPECT_EQ(read_file(dir / "diagnostics.previous.jsonl"), big);
  }
}

// A good line of exactly `size` bytes, line feed included, padded with an extra key.
std::string padded_line(std::uint64_t time, std::size_t size) {
  // The padding is worked out from the finished head, so the digits of the time count towards the
  // size: a time of 10 gets one x less than a time of 9.
  const std::string head = R"({"time":)" + std::to_string(time) +
                           R"(,"operation":"pair","result":"success","code":"ok","stage":"complete","duration_ms":0,"pad":")";
  const std::string tail = "\"}\n";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Lines of garbage (and of an unknown word) until the text has at least `size` bytes.
std::string garbage_of_size(std::size_t size) {
  // Whole rounds are added, so the text may run past the size by less than one round. It ends in a
  // line feed, which lets callers append a good line directly.
  std::string out;
  while (out.size() < size) out += "{\"time\":1,\"operation\":\"pair\" cut short\n" + line(1, "setup_item") + "\n";
  return out;
}

// Both ends are included: range(2501, 3000) gives 500 times.
std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (auto t = first; t <= last; ++t) out.push_back(t);
  return out;
}

TEST(JournalOpen, AFilePastTheRotationSizeGivesItsLast500AndIsMovedAsideAtOnce) {
  TempDir dir;
  std::string big;
  for (std::uint64_t t = 1; t <= 3000; ++t) {
    // Good lines alone take 96 to 99 bytes each, about 296,000 in all, which is enough to pass the
    // rotation size. The bad lines mixed in must not count towards the 500, or the first time kept
    // would be later than 2501.
    big += line(t) + "\n";
    if (t % 7 == 0) big += "not a record\n" + line(t, "inspect_setup") + "\n";
  }
  big += "\n";
  ASSERT_GT(big.size(), Journal::rotate_above);
  write_file(dir / "diagnostics.jsonl", big);
  write_file(dir / "diagnostics.previous.jsonl", "old\n");

  auto j = Journal::open(dir.path(), {.clock = [] { return std::int64_t{9999}; }});
  EXPECT_EQ(times(*j), range(2501, 3000));
  // No entry has been recorded yet, so it was the opening that moved the file.
  EXPECT_FALSE(std::filesystem::exists(dir / "diagnostics.jsonl"));
  // Compared inside EXPECT_TRUE, so that a failure does not print both files in full.
  EXPECT_TRUE(read_file(dir / "diagnostics.previous.jsonl") == big);

  // The next start finds a file of its own entries only.
  j->record("app_start", "success", std::nullopt, 0);
  EXPECT_TRUE(read_file(dir / "diagnostics.previous.jsonl") == big);
  EXPECT_EQ(times(*Journal::open(dir.path())), std::vector<std::uint64_t>{9999});
}

TEST(JournalOpen, OfAFilePastTheRotationSizeOnlyTheEndIsRead) {
  const struct {
    const char* name;
    std::string file;
    std::vector<std::uint64_t> kept;
  } cases[] = {
      // Old entries behind twice the rotation size of garbage are not searched for.
      {"garbage at the end", [] {
         std::string f;
         for (std::uint64_t t = 1; t <= 100; ++t) f += line(t) + "\n";
         return f + garbage_of_size(2 * Journal::rotate_above);
       }(), {}},
      // A bad byte before the last 500 entries is never read.
      {"bad byte at the start", [] {
         std::string f = "\xff\n" + garbage_of_size(Journal::rotate_above);
         // These 500 entries fill the ring, so reading back from the end stops before it reaches
         // the bad byte at the start.
         for (std::uint64_t t = 1; t <= 500; ++t) f += line(t) + "\n";
         return f;
       }(), range(1, 500)},
      // Within what is read, one bad byte still empties the ring.
      {"bad byte near the end", [] {
         std::string f = garbage_of_size(Journal::rotate_above);
         for (std::uint64_t t = 1; t <= 10; ++t) f += line(t) + "\n";
         // \xc3 begins a two-byte UTF-8 character and the line feed cannot finish it. The good
         // entries on both sides of it, 1 to 10 and 11, are lost with it.
         return f + "\xc3\n" + line(11) + "\n";
       }(), {}},
      // A line longer than the rotation size is passed over, and no more is
      // read than a file within the rotation size holds.
      {"a line too long to keep", [] {
         return line(1) + "\n" + padded_line(2, Journal::rotate_above + 10) + line(3) + "\n";
       }(), {3}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_GT(c.file.size(), Journal::rotate_above) << c.name;
    write_file(dir / "diagnostics.jsonl", c.file);
    EXPECT_EQ(times(*Journal::open(dir.path())), c.kept) << c.name;
    // The file is moved with its unread part too, so entries that were not loaded can still be
    // found on disk.
    EXPECT_TRUE(read_file(dir / "diagnostics.previous.jsonl") == c.file) << c.name << ": not moved aside whole";
  }
}

TEST(JournalOpen, LinesAcrossTheReadBlocksReadWhole) {
  // Opening reads the file from its end a block at a time: the start of
  // line 2 lies `shift` bytes past the start of the last block (before it
  // when negative), or line 2 is longer than a block.
  for (const bool oversized : {false, true}) {
    for (const long shift : {-2L, -1L, 0L, 1L, 2L, 3L, 100L}) {
      std::string last;
      for (std::uint64_t t = 3; t <= 90; ++t) last += line(t) + "\n" + (t % 10 == 0 ? "\r\nnot a record\n" : "");
      const std::string first = (oversized ? garbage_of_size(Journal::rotate_above) : "") + line(1) + "\r\n";
      const std::size_t second_size =
          shift == 100 ? Journal::read_block * 2 + 7 : Journal::read_block - static_cast<std::size_t>(shift) - last.size();
      const std::string file = first + padded_line(2, second_size) + last;
      // Makes sure both ways of opening are covered: a file within the rotation size and one past
      // it, of which only the end is read.
      ASSERT_EQ(file.size() > Journal::rotate_above, oversized);
      TempDir dir;
      write_file(dir / "diagnostics.jsonl", file);
      EXPECT_EQ(times(*Journal::open(dir.path())), range(1, 90)) << "shift " << shift << " oversized " << oversized;
    }
  }
}

TEST(JournalOpen, AFifoOrALinkAsTheJournalIsNeitherWaitedOnNorFollowed) {
  TempDir dir;
  // A plain open for reading would wait here until a writer came, so a failure would show as a
  // test that hangs. The entry recorded must still reach the ring.
  ASSERT_EQ(::mkfifo((dir / "diagnostics.jsonl").c_str(), 0600), 0);
  auto j = Journal::open(dir.path());
  j->record("app_start", "success", std::nullopt, 0);
  EXPECT_EQ(j->entries().size(), 1u);

  TempDir outside;
  write_file(outside / "notes.txt", "mine\n");
  // The journal sets its own files to 0600, so a mode of 0644 at the end shows that the mode was
  // not changed through the link either.
  std::filesystem::permissions(outside / "notes.txt", std::filesystem::perms(0644));
  std::filesystem::remove(dir / "diagnostics.jsonl");
  std::filesystem::create_symlink(outside / "notes.txt", dir / "diagnostics.jsonl");
  // create_symlink throws when the name is taken, so this line also needs the FIFO not to have
  // been moved aside as the previous generation.
  std::filesystem::create_symlink(outside / "notes.txt", dir / "diagnostics.previous.jsonl");
  Journal::open(dir.path())->record("app_start", "success", std::nullopt, 0);
  EXPECT_EQ(read_file(outside / "notes.txt"), "mine\n");
  EXPECT_EQ(std::filesystem::status(outside / "notes.txt").permissions(), std::filesystem::perms(0644));
}

// The permission bits of a file.
unsigned mode_of(const std::filesystem::path& path) {
  // A missing file gives perms::unknown, not an exception, so it cannot pass for 0600.
  return static_cast<unsigned>(std::filesystem::status(path).permissions());
}

TEST(JournalFiles, AreOwnerOnlyWhateverTheUmask) {
  for (const unsigned mask : {0u, 022u, 077u, 0277u}) {
    // The umask belongs to the whole process, so it is put back before the checks. Mask 0 would
    // leave a file created with 0666 open to others, and 0277 would cut 0600 down to 0400, so
    // exactly 0600 under both means the mode does not depend on the mask.
    const auto before = ::umask(static_cast<mode_t>(mask));
    TempDir dir;
    auto j = Journal::open(dir.path());
    j->record("app_start", "success", std::nullopt, 0);
    ::umask(before);
    EXPECT_EQ(mode_of(dir / "diagnostics.jsonl"), 0600u) << "umask " << std::oct << mask;
    EXPECT_EQ(Journal::open(dir.path())->entries().size(), 1u);
  }
  // Files left readable by others are made owner-only: the journal file when
  // it is next written, its previous generation when the journal opens.
  TempDir dir;
  // The padded text is one good record, which together with the entry recorded below makes the two
  // counted at the end.
  write_file(dir / "diagnostics.jsonl", file_of_size(1000));
  write_file(dir / "diagnostics.previous.jsonl", "old\n");
  for (const auto* name : {"diagnostics.jsonl", "diagnostics.previous.jsonl"}) {
    std::filesystem::permissions(dir / name, std::filesystem::perms(0644));
  }
  auto j = Journal::open(dir.path());
  EXPECT_EQ(mode_of(dir / "diagnostics.previous.jsonl"), 0600u);
  j->record("app_start", "success", std::nullopt, 0);
  EXPECT_EQ(mode_of(dir / "diagnostics.jsonl"), 0600u);
  EXPECT_EQ(times(*j).size(), 2u);
  // And so is a file that a rotation moves aside.
  write_file(dir / "diagnostics.jsonl", file_of_size(Journal::rotate_above + 1));
  std::filesystem::permissions(dir / "diagnostics.jsonl", std::filesystem::perms(0644));
  // The journal was already open when the large file was put in place, so here it is the record
  // that rotates, not the opening.
  j->record("app_start", "success", std::nullopt, 0);
  EXPECT_EQ(mode_of(dir / "diagnostics.previous.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir / "diagnostics.jsonl"), 0600u);
}

TEST(JournalFiles, ADataFolderRemovedWhileRunningComesBackTheUsersOwn) {
  for (const unsigned mask : {0u, 022u}) {
    TempDir dir;
    const auto data = dir / "com.zorv.assistant";
    // The folder does not exist yet and the first record creates it, so the removal below makes
    // the same journal create it a second time.
    auto j = Journal::open(data);
    j->record("app_start", "success", std::nullopt, 0);
    std::filesystem::remove_all(data);
    const auto before = ::umask(static_cast<mode_t>(mask));
    j->record("app_exit", "success", std::nullopt, 0);
    ::umask(before);
    EXPECT_EQ(mode_of(data), 0700u) << "umask " << std::oct << mask;
    EXPECT_EQ(mode_of(data / "diagnostics.jsonl"), 0600u);
    // Only app_exit is in the new file, as app_start went with the removed folder.
    EXPECT_EQ(Journal::open(data)->entries().size(), 1u);
  }
}

TEST(JournalRecord, EntriesAndTheUsageHandOff) {
  TempDir dir;
  auto data = dir / "nested" / "data";  // created by the first entry
  auto j = Journal::open(data, {.clock = [] { return std::int64_t{-5}; }});  // before 1970
  auto collector = std::make_shared<Collector>();
  j->set_usage_reporter(collector);

  // Neither of these is accepted: the operation inspect_setup is not a known word, and the error
  // timeout at stage pair is refused where busy at validation is kept. A refused record leaves
  // nothing behind, not even the data folder.
  j->record("inspect_setup", "success", std::nullopt, 0);
  j->record("pair", "error", AppError::new_("timeout", "pair", "x", true), 3);
  EXPECT_TRUE(j->entries().empty());
  EXPECT_TRUE(collector->seen.empty());
  EXPECT_FALSE(std::filesystem::exists(data));

  j->record("pair", "error", AppError::new_("busy", "validation", "忙", true), 1532);
  j->record("app_active", "success", std::nullopt, 0);
  // The clock's -5 is stored as 0, since the time is unsigned. Without an error the code is ok and
  // the stage complete. The error's message is not part of the record.
  const std::vector<Record> want{{0, "pair", "error", "busy", "validation", 1532},
                                 {0, "app_active", "success", "ok", "complete", 0}};
  EXPECT_EQ(j->entries(), want);
  EXPECT_EQ(collector->seen, want);
  EXPECT_EQ(read_file(data / "diagnostics.jsonl"), want[0].to_json_text() + "\n" + want[1].to_json_text() + "\n");
}

TEST(JournalRecord, ConcurrentWritersKeepLinesWholeAndInRingOrder) {
  TempDir dir;
  auto j = Journal::open(dir.path());
  constexpr int threads = 8;
  constexpr int each = 60;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&j, t] {
      for (int i = 0; i < each; ++i) {
        // The duration serves as a label no other entry has: entry 7 of thread 3 gets 3007.
        j->record("devices", "success", std::nullopt, static_cast<std::uint64_t>(t * 1000 + i));
      }
    });
  }
  // All writers must have ended before the file and the ring are read, or the two could differ by
  // entries still on their way.
  for (auto& th : pool) th.join();

  std::istringstream file(read_file(dir / "diagnostics.jsonl"));
  std::vector<std::uint64_t> file_order;
  for (std::string l; std::getline(file, l);) {
    auto r = Record::from_json_text(l);
    ASSERT_TRUE(r.has_value()) << l;
    file_order.push_back(r->duration_ms);
  }
  ASSERT_EQ(file_order.size(), std::size_t{threads * each});
  std::vector<std::uint64_t> ring_order;
  for (const auto& r : j->entries()) ring_order.push_back(r.duration_ms);
  // All 480 fit in the ring, which lists them in the order the file does.
  EXPECT_EQ(ring_order, file_order);
  // With the count of 480 above, no repeats means that each thread's entries are all there, once
  // each.
  EXPECT_EQ(std::set<std::uint64_t>(file_order.begin(), file_order.end()).size(), file_order.size());
}

TEST(JournalRecord, AFaultUnderTheLockBreaksTheJournalForGood) {
  TempDir dir;
  static std::atomic<bool> on_fire{false};
  // The hook throws only while on_fire is set, so the first record goes through and the second
  // fails inside the journal.
  auto j = Journal::open(dir.path(), {.fault = [] {
                           if (on_fire) throw std::runtime_error("disk on fire");
                         }});
  auto collector = std::make_shared<Collector>();
  j->set_usage_reporter(collector);
  j->record("app_start", "success", std::nullopt, 0);
  on_fire = true;
  EXPECT_THROW(j->record("devices", "success", std::nullopt, 0), std::runtime_error);
  // With the cause gone, the next record neither throws nor is kept, which shows that the journal
  // does not recover by itself.
  on_fire = false;
  j->record("pair", "success", std::nullopt, 0);

  // The ring reads as empty altogether: app_start, recorded before the fault, is no longer listed
  // either.
  EXPECT_TRUE(j->entries().empty());
  // The three are app_start, devices and pair, so the record that threw reached the reporter as
  // well.
  EXPECT_EQ(collector->seen.size(), 3u);  // still handed on
  EXPECT_EQ(read_file(dir / "diagnostics.jsonl").find("pair"), std::string::npos);
}

}  // namespace
}  // namespace zorv
