/*
 * Pins down the JSON text of a diagnostics record and the word lists it is checked against. The
 * first test writes records out and reads one of them back; the last gives the reader incomplete
 * input and looks at the error text. The two in between call is_known() with listed and unlisted
 * words. The tests share no state, so their order does not matter.
 */
#include "diagnostics/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

TEST(RecordText, WritesFieldOrderAndOnlyTheRequiredEscapes) {
  Record r{1700000000, "pair", "error", "busy", "validation", 1532};
  EXPECT_EQ(r.to_json_text(),
            R"({"time":1700000000,"operation":"pair","result":"error","code":"busy","stage":"validation","duration_ms":1532})");

  // One input for each escaping case: quote and backslash, the five control characters with a
  // short escape, two without one, and text outside ASCII. The duration is 2^64 - 1, the largest
  // unsigned 64-bit value, which a detour through a signed or floating type would change.
  Record odd{0, "a\"b\\c", "\b\t\n\f\r", std::string("\x01\x1f", 2), "设备/é\x7f", 18446744073709551615u};
  EXPECT_EQ(odd.to_json_text(),
            "{\"time\":0,\"operation\":\"a\\\"b\\\\c\",\"result\":\"\\b\\t\\n\\f\\r\","
            "\"code\":\"\\u0001\\u001f\",\"stage\":\"设备/é\x7f\",\"duration_ms\":18446744073709551615}");
  // What it writes reads back unchanged.
  auto back = Record::from_json_text(odd.to_json_text());
  // A failed read ends the test here, since *back below needs a value.
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, odd);
}

TEST(RecordKnown, EachFieldMustBeAWordOfItsOwnList) {
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
  // inside the braces.
  EXPECT_TRUE((Record{0, "pair", "error", "busy", "validation", 0}).is_known());
  EXPECT_TRUE((Record{0, "native_fault", "panic", "ok", "panic", 0}).is_known());
  EXPECT_FALSE((Record{0, "inspect_setup", "success", "ok", "complete", 0}).is_known());
  EXPECT_FALSE((Record{0, "Pair", "success", "ok", "complete", 0}).is_known());
  EXPECT_FALSE((Record{0, "pair ", "success", "ok", "complete", 0}).is_known());
  // "timeout" alone is no code, though "adb_timeout" is one.
  EXPECT_FALSE((Record{0, "pair", "success", "timeout", "complete", 0}).is_known());
  EXPECT_TRUE((Record{0, "pair", "success", "ok", "pair", 0}).is_known());  // "pair" is a stage too
  // "ok" is a code but not a result: a word from another field's list does not pass.
  EXPECT_FALSE((Record{0, "pair", "ok", "ok", "complete", 0}).is_known());
}

// Every word of the vocabulary, written out here on its own: a word misspelt in
// the journal's lists would silently drop its entries and their usage events.
TEST(RecordKnown, EveryWordOfTheVocabulary) {
  const std::vector<std::string> operations{
      "app_start",      "app_exit",      "app_active",     "mode_usb",          "mode_wireless",
      "help_open",      "vue_error",     "frontend_error", "frontend_rejection", "brand_docs",
      "brand_community", "brand_download", "brand_website", "discover",          "devices",
      "pair",           "connect",       "usb_wifi",       "inspect_device",    "change_setting",
      "restore_setting", "archive_backup", "capability_probe", "telemetry_check", "native_fault"};
  const std::vector<std::string> results{"success", "error", "panic", "started"};
  const std::vector<std::string> codes{
      "ok",           "busy",          "unsupported",     "adb_missing",       "adb_timeout",
      "pair_failed",  "invalid_input", "not_connected",   "state_conflict",    "backup_conflict",
      "adb_unavailable", "unknown_runtime", "offline",    "unauthorized",      "output_limit",
      "permission_denied", "readback_mismatch", "network_unreachable", "adb_failed", "backup_io",
      "unexpected"};
  const std::vector<std::string> stages{
      "complete", "startup", "devices",  "discovery", "validation", "pair",
      "connect",  "panic",   "backup",   "identity",  "readback",   "frontend",
      "runtime_probe", "configuration_read", "configuration_write"};
  // Each loop varies one field and keeps the others at known words, so a failure points to the
  // printed w.
  for (const auto& w : operations) EXPECT_TRUE((Record{0, w, "success", "ok", "complete", 0}).is_known()) << w;
  for (const auto& w : results) EXPECT_TRUE((Record{0, "pair", w, "ok", "complete", 0}).is_known()) << w;
  for (const auto& w : codes) EXPECT_TRUE((Record{0, "pair", "error", w, "pair", 0}).is_known()) << w;
  for (const auto& w : stages) EXPECT_TRUE((Record{0, "pair", "error", "busy", w, 0}).is_known()) << w;
  // Whole words only: a word with one letter more or one less is none.
  for (const auto& w : operations) {
    EXPECT_FALSE((Record{0, w + "x", "success", "ok", "complete", 0}).is_known()) << w;
    // Drops the first letter: "pair" becomes "air", which a search for parts of words would
    // accept.
    EXPECT_FALSE((Record{0, w.substr(1), "success", "ok", "complete", 0}).is_known()) << w;
  }
}

TEST(RecordRead, MissingFieldNamesIt) {
  // Holds five of the six fields, all but the last.
  auto r = Record::from_json_text(R"({"time":1,"operation":"pair","result":"success","code":"ok","stage":"complete"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("duration_ms"), std::string::npos);
  // The message gives the full field count, six, not the two elements supplied.
  auto a = Record::from_json_text(R"([1,"pair"])");
  EXPECT_NE(a.error().find("struct Record with 6 elements"), std::string::npos);
}

}  // namespace
}  // namespace zorv
