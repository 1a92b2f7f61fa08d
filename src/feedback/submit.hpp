// The feedback command: checks the page's report, sends it as one envelope to
// the crash-report endpoint and succeeds only on a receipt of its event id.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv::feedback {

// Where reports go. Production takes the build settings; tests point it at a
// local peer.
struct FeedbackConfig {
  std::string dsn;  // "https://<32-digit key>@<host>/6", possibly with a line end
  std::string extra_ca_bundle;
  std::chrono::milliseconds timeout{20000};
  // The endpoint's port; 0 is the https default. Only tests set it (test
  // builds through the build setting ZORV_FEEDBACK_PORT): the DSN's own port
  // plays no part in the address.
  std::uint16_t endpoint_port = 0;

  static FeedbackConfig from_build_settings();
};

// Whether an x-sentry-rate-limits value forbids feedback now.
bool is_rate_limited(std::string_view value);

// What a submission ends with: the receipt {"id": <event id>}, or the message
// the page is told (the report is kept for a retry).
using Submission = std::expected<nlohmann::json, std::string>;

// The command body: `args` is the call's argument object holding `request`.
Submission submit_feedback(const nlohmann::json& args);
Submission submit_feedback(const nlohmann::json& args, const FeedbackConfig& config);

// The answer of a report whose limit passed before it was confirmed (the
// same a request gets that reaches its limit without a reply).
Submission unconfirmed();

}  // namespace zorv::feedback
