/*
 * Checks when Analytics::start returns a sender and when it returns null, and what it leaves on
 * disk in each case. The uuid functions are tested directly first; the other tests prepare a
 * temporary data folder, call start with a config that needs no network, then look at the returned
 * pointer and the analytics-id file together. Both matter, since a refused start may leave a file
 * untouched, create none, or have written one already. The environment variable that turns
 * reporting off belongs to the whole process, so the fixture clears it around each test.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "analytics/analytics.hpp"
#include "analytics_support.hpp"
#include "support/folder_syncs.hpp"
#include "support/temp_dir.hpp"

namespace zorv {
namespace {

using test::read_file;
using test::write_file;

constexpr const char* lower_form = "6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9";
// The 16 bytes are split into two halves, each read as a big-endian unsigned 64-bit number and
// written in decimal. The second half here is above the signed 64-bit maximum, so signed
// arithmetic would give a negative number.
constexpr const char* client_of_lower = "8006321097987149434.11259512428530481353";

class Start : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("ANALYTICS_OFF"); }
  void TearDown() override { ::unsetenv("ANALYTICS_OFF"); }

  // A config whose endpoint nobody answers; start never touches the network.
  AnalyticsConfig offline(std::int64_t now = 1765432100) {
    AnalyticsConfig config;
    config.host = "127.0.0.1:9";
    config.measurement_id = "G-QJ4TW8KP2M";
    config.api_secret = "Kq7mPzL2vXw9-bNc4RtYhE";
    config.write_line = [](std::string_view) {};
    // Captures now by value because the clock is called after this function has returned.
    config.clock = [now] { return now; };
    return config;
  }

  test::TempDir dir;
};

TEST(Uuid, TextFormsAndClientId) {
  const auto expected = parse_uuid(lower_form);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(format_uuid(*expected), lower_form);
  EXPECT_EQ(format_client_id(*expected), client_of_lower);
  // Digits may be in either case, with or without hyphens; braces and the urn prefix, itself in
  // any case, go around the hyphenated form.
  for (const char* form : {"6F1C2A9E8B3D4E7A9C41D2E5F6A7B8C9", "6f1c2a9e-8b3d-4e7a-9c41-D2E5F6A7B8C9",
                           "{6F1C2A9E-8B3D-4E7A-9C41-D2E5F6A7B8C9}", "URN:uuid:6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9",
                           "urn:UUID:6F1C2A9E-8B3D-4E7A-9C41-D2E5F6A7B8C9"}) {
    EXPECT_EQ(parse_uuid(form), expected) << form;
  }
  // Each entry breaks one rule: no text, a digit short, a hyphen moved to the end with the length
  // still 36, braces without hyphens, a letter that is no hex digit, parentheses, and a prefix
  // without urn.
  for (const char* bad : {"", "6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c", "6f1c2a9e8b3d-4e7a-9c41-d2e5f6a7b8c9-",
                          "{6f1c2a9e8b3d4e7a9c41d2e5f6a7b8c9}", "6g1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9",
                          "(6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9)", "uuid:6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9"}) {
    EXPECT_FALSE(parse_uuid(bad).has_value()) << bad;
  }
  Uuid small{};
  // Bytes 7 and 15 are the lowest of their halves, so the result is 1.2. Read in little-endian
  // order, byte 7 alone would give 72057594037927936.
  small[7] = 1;
  small[15] = 2;
  EXPECT_EQ(format_client_id(small), "1.2");
  EXPECT_EQ(format_client_id(Uuid{}), "0.0");
}

TEST_F(Start, AnalyticsOffEvenWhenEmptyLeavesNoIdentifier) {
  // What counts is that the variable is set, not its value: an empty string and "0" turn reporting
  // off just as "1" does.
  for (const char* value : {"", "1", "0"}) {
    ::setenv("ANALYTICS_OFF", value, 1);
    EXPECT_EQ(Analytics::start(dir / "data", offline()), nullptr) << value;
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << value;
  }
  write_file(dir / "data" / "analytics-id", "not a uuid");
  // The variable still holds "0" from the last pass, and the existing file must be left as it is.
  EXPECT_EQ(Analytics::start(dir / "data", offline()), nullptr);
  EXPECT_EQ(read_file(dir / "data" / "analytics-id"), "not a uuid");
}

TEST_F(Start, NewIdentifierInAFolderMadeWithItsParents) {
  const auto data = dir / "a" / "b" / "com.zorv.assistant";
  {
    test::FolderSyncs syncs;
    auto config = offline();
    config.folder_synced = syncs.hook();
    // Under this mask a folder made with default permissions would come out as 0755, so the exact
    // 0700 expected below has to be asked for by start itself.
    const mode_t old = ::umask(022);  // the usual one; the folders made are the user's own all the same
    EXPECT_NE(Analytics::start(data, std::move(config)), nullptr);
    ::umask(old);
    EXPECT_EQ(syncs.folders, std::vector<std::filesystem::path>{data}) << "the renamed identifier's folder is synced";
  }
  for (const auto& folder : {dir / "a", dir / "a" / "b", data}) {
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all) << folder;
  }
  // The identifier is written under this name and then renamed, so none may remain after a
  // successful start.
  EXPECT_FALSE(std::filesystem::exists(data / "analytics-id.pending"));
  const std::string first = read_file(data / "analytics-id");
  // 32 digits and 4 hyphens; a trailing line end would make it 37.
  ASSERT_EQ(first.size(), 36u);
  const auto uuid = parse_uuid(first);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(format_uuid(*uuid), first);        // lower case, hyphenated, no line end
  // The version is the high half of byte 6 and the variant the top two bits of byte 8. In
  // lower_form these bytes are 0x4e and 0x9c, giving 4 and 0x80.
  EXPECT_EQ((*uuid)[6] >> 4, 4);                // version 4
  EXPECT_EQ((*uuid)[8] & 0xC0, 0x80);           // RFC 4122 variant

  EXPECT_NE(Analytics::start(data, offline()), nullptr);
  EXPECT_EQ(read_file(data / "analytics-id"), first);  // read, not rewritten

  std::filesystem::remove(data / "analytics-id");
  EXPECT_NE(Analytics::start(data, offline()), nullptr);
  // A new identifier is drawn rather than derived from the folder, so deleting the file makes a
  // new client.
  EXPECT_NE(read_file(data / "analytics-id"), first);
}

// Text that decodes but holds no uuid turns reporting off and is kept, even when empty. Bytes that
// are not UTF-8 count as an unreadable file, which is replaced by a new identifier, and reporting
// stays on.
TEST_F(Start, IdentifierFileCases) {
  struct Case {
    const char* what;
    std::string content;
    // Whether start returns a sender.
    bool on;
    // Whether the file keeps its exact bytes; accepted forms are not rewritten into the standard
    // one.
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"braced upper case with a line end", "{6F1C2A9E-8B3D-4E7A-9C41-D2E5F6A7B8C9}\r\n", true, true},
      {"urn form between white space", "\u3000 urn:uuid:6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9\t", true, true},
      {"32 digits", "6f1c2a9e8b3d4e7a9c41d2e5f6a7b8c9", true, true},
      {"empty file", "", false, true},
      {"white space only", " \n", false, true},
      {"not a uuid", "hello", false, true},
      {"invalid UTF-8 is replaced", "6f1c2a9e-8b3d-4e7a-9c41-d2e5f6a7b8c9\xff", true, false},
  };
  for (const Case& c : cases) {
    test::TempDir data;
    write_file(data / "analytics-id", c.content);
    EXPECT_EQ(Analytics::start(data.path(), offline()) != nullptr, c.on) << c.what;
    const std::string after = read_file(data / "analytics-id");
    EXPECT_EQ(after == c.content, c.unchanged) << c.what;
    if (!c.unchanged) {
      EXPECT_TRUE(parse_uuid(after).has_value()) << c.what;
    }
  }
}

// A writer killed while it writes the identifier (here by the file size
// limit) leaves the file it found, or none: never an empty file, which would
// keep reporting off for good.
TEST_F(Start, AWriterKilledMidWriteLeavesTheOldFileOrNone) {
  // Both cases force a write. With a valid identifier start would only read, and the child would
  // reach its normal exit.
  const std::optional<std::string> befores[] = {std::nullopt, std::string("\xff not UTF-8")};
  for (const auto& before : befores) {
    SCOPED_TRACE(before ? "an unreadable file" : "no file");
    test::TempDir data;
    const auto id = data / "analytics-id";
    if (before) write_file(id, *before);
    // The limits and the signal have to stay out of the test program, so a child process takes
    // them. It leaves through _exit, which skips the parent's exit handlers and buffered output.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Zero for both the soft and the hard limit. The core limit keeps the expected death from
      // leaving a dump.
      const rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::setrlimit(RLIMIT_FSIZE, &none);  // the first byte written raises SIGXFSZ
      (void)Analytics::start(data.path(), offline());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was meant to die";
    if (before) {
      EXPECT_EQ(read_file(id), *before);
    } else {
      EXPECT_FALSE(std::filesystem::exists(id));
    }
    // The next start writes a whole identifier over what the killed one left.
    EXPECT_NE(Analytics::start(data.path(), offline()), nullptr);
    EXPECT_TRUE(parse_uuid(read_file(id)).has_value());
    // The killed writer may have left its pending file behind; the next start must cope with it
    // and rename it away.
    EXPECT_FALSE(std::filesystem::exists(data / "analytics-id.pending"));
  }
}

TEST_F(Start, OffWhenTheIdentifierCannotBeWrittenOrTheClockIsBefore1970) {
  // A folder of that name can neither be read as an identifier nor be replaced by renaming a file
  // over it.
  std::filesystem::create_directories(dir / "analytics-id");  // a folder in the way
  EXPECT_EQ(Analytics::start(dir.path(), offline()), nullptr);

  write_file(dir / "file", "x");  // the data folder's parent is a file
  EXPECT_EQ(Analytics::start(dir / "file" / "data", offline()), nullptr);

  test::TempDir other;
  // One second before the epoch, a time that cannot serve as a session id.
  EXPECT_EQ(Analytics::start(other.path(), offline(-1)), nullptr);
  EXPECT_TRUE(std::filesystem::exists(other / "analytics-id"));  // made before the clock was read

  // The folder already holds a valid identifier and the clock is normal again, so the host is the
  // only reason left for null.
  AnalyticsConfig bad_host = offline();
  bad_host.host = "bad host name/";
  EXPECT_EQ(Analytics::start(other.path(), bad_host), nullptr);
}

}  // namespace
}  // namespace zorv
