// The crash-report envelope of one feedback report: a header line, the
// feedback item and, with logs, the diagnostics attachment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "feedback/request.hpp"

namespace zorv::feedback {

inline constexpr std::string_view content_message = "无法整理反馈内容";
inline constexpr std::string_view logs_message = "无法整理反馈日志";

// The envelope bytes, or one of the two messages above.
std::expected<std::string, std::string> build_envelope(const FeedbackRequest& request, std::string_view dsn,
                                                       std::string_view event_id);

// Adds `length` (the payload's byte count) to the item header and appends the
// header line and the payload line to `envelope`.
std::expected<void, std::string> push_envelope_item(std::string& envelope, nlohmann::json item_header,
                                                    std::string_view payload);

}  // namespace zorv::feedback
