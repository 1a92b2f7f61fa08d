#include "app/reporting_hooks.hpp"

#if ZORV_HAVE_ANALYTICS
#include "analytics/analytics.hpp"
#endif
#if ZORV_HAVE_FEEDBACK
#include "feedback/submit.hpp"
#endif

namespace zorv::hooks {

std::shared_ptr<UsageReporter> start_usage_reporting(const std::filesystem::path& data_dir) {
#if ZORV_HAVE_ANALYTICS
  return Analytics::start(data_dir);
#else
  (void)data_dir;
  return nullptr;
#endif
}

CommandReply submit_feedback(const nlohmann::json& args) {
#if ZORV_HAVE_FEEDBACK
  return feedback::submit_feedback(args);
#else
  (void)args;
  return std::unexpected(nlohmann::json("feedback is not yet built"));
#endif
}

}  // namespace zorv::hooks
