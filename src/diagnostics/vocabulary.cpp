/*
 * Holds the four closed word lists that decide which journal entries are accepted.
 * Record::is_known asks one function per field, and each searches its own list, so a word valid as
 * a stage may be unknown as a code. Removing a word also makes existing journal lines that use it
 * unreadable to the ring.
 */
#include "diagnostics/vocabulary.hpp"

#include <algorithm>
#include <array>

namespace zorv::vocabulary {
namespace {

// The declared size must match the number of words: too small doesn't compile, and too large
// leaves empty views at the end, which would make an empty word count as known.
constexpr std::array<std::string_view, 25> operations{
    "app_start",       "app_exit",        "app_active",     "mode_usb",        "mode_wireless",
    "help_open",       "vue_error",       "frontend_error", "frontend_rejection", "brand_docs",
    "brand_community", "brand_download",  "brand_website",  "discover",        "devices",
    "pair",            "connect",         "usb_wifi",       "inspect_device",  "change_setting",
    "restore_setting", "archive_backup",  "capability_probe", "telemetry_check", fault_word,
};

constexpr std::array<std::string_view, 4> results{"success", "error", "panic", "started"};

// validation_error's codes must appear here, or entries carrying them are dropped by the journal.
constexpr std::array<std::string_view, 21> codes{
    "ok",           "busy",          "unsupported",      "adb_missing",      "adb_timeout",
    "pair_failed",  "invalid_input", "not_connected",    "state_conflict",   "backup_conflict",
    "adb_unavailable", "unknown_runtime", "offline",     "unauthorized",     "output_limit",
    "permission_denied", "readback_mismatch", "network_unreachable", "adb_failed", "backup_io",
    "unexpected",
};

constexpr std::array<std::string_view, 15> stages{
    "complete", "startup",  "devices",  "discovery", "validation",    "pair",
    "connect",  "panic",    "backup",   "identity",  "readback",      "frontend",
    "runtime_probe", "configuration_read", "configuration_write",
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  // The match is exact, including case: "OK" is not "ok".
  return std::ranges::find(words, word) != words.end();
}

}  // namespace

bool is_operation(std::string_view word) { return contains(operations, word); }
bool is_result(std::string_view word) { return contains(results, word); }
bool is_code(std::string_view word) { return contains(codes, word); }
bool is_stage(std::string_view word) { return contains(stages, word); }

}  // namespace zorv::vocabulary
