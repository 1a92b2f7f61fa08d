/*
 * Builds the bytes posted for one feedback report, as lines of text: the envelope header, then a
 * header line and a payload line per item. build_envelope serializes the event and, if there are
 * logs, joins the records into a JSON array; push_envelope_item appends each. Exceptions from the
 * JSON library are turned into one of two fixed messages, and a failure returns no partial
 * envelope.
 */
#include "feedback/envelope.hpp"

#include "build_settings.hpp"
#include "base/text.hpp"
#include "platform/target.hpp"

namespace zorv::feedback {

namespace {

// Compact, keys in byte order (the object keeps them sorted), UTF-8 unescaped;
// invalid UTF-8 throws.
std::string write_compact(const nlohmann::json& value) { return value.dump(); }

}  // namespace

// Both header steps that can fail on bad JSON run before anything is appended, so that error
// leaves `envelope` as it was. The length leaves out the closing line feed: the payload {"a":1} is
// announced as 7.
std::expected<void, std::string> push_envelope_item(std::string& envelope, nlohmann::json item_header,
                                                    std::string_view payload) {
  std::string header_line;
  try {
    item_header["length"] = payload.size();
    header_line = write_compact(item_header);
  } catch (const std::exception&) {
    return std::unexpected(std::string(content_message));
  }
  envelope += header_line;
  envelope += '\n';
  envelope += payload;
  envelope += '\n';
  return {};
}

std::expected<std::string, std::string> build_envelope(const FeedbackRequest& request, std::string_view dsn,
                                                       std::string_view event_id) {
  std::string envelope;
  std::string event_text;
  try {
    nlohmann::json event = nlohmann::json::object();
    // The doubled braces matter: a list of pairs that each start with a string becomes an object,
    // whereas a single {"feedback", ...} would become a two-element array.
    event["contexts"] = {{"feedback",
                          {{"message", std::string(text::trim(request.description))}, {"source", "custom"}}}};
    event["environment"] = "production";
    event["event_id"] = std::string(event_id);
    event["extra"] = {{"contact", std::string(text::trim(request.contact))}};
    event["level"] = "info";
    event["platform"] = "other";
    event["release"] = std::string("zorv-assistant@") + build::version;
    event["tags"] = {{"os", std::string(platform::os_name)}, {"source", "zorv-assistant"}};
    event["type"] = "feedback";

    // The envelope header and the event carry the same event id, which submit_feedback later
    // expects back in the receipt.
    envelope = write_compact(nlohmann::json{{"dsn", std::string(dsn)}, {"event_id", std::string(event_id)}});
    envelope += '\n';
    event_text = write_compact(event);
  } catch (const std::exception&) {
    return std::unexpected(std::string(content_message));
  }
  if (auto pushed = push_envelope_item(envelope, nlohmann::json{{"type", "feedback"}}, event_text); !pushed) {
    return std::unexpected(pushed.error());
  }

  if (!request.logs.empty()) {
    std::string attachment;
    try {
      attachment = "[";
      for (std::size_t i = 0; i < request.logs.size(); ++i) {
        if (i > 0) attachment += ',';
        const Record& r = request.logs[i];
        // to_json_text copies bytes unchecked, unlike the library's dump, which throws on invalid
        // UTF-8, so the four texts are tested here.
        if (!text::is_valid_utf8(r.operation) || !text::is_valid_utf8(r.result) || !text::is_valid_utf8(r.code) ||
            !text::is_valid_utf8(r.stage)) {
          return std::unexpected(std::string(logs_message));
        }
        attachment += r.to_json_text();  // the record's own key order
      }
      attachment += ']';
    } catch (const std::exception&) {
      return std::unexpected(std::string(logs_message));
    }
    const nlohmann::json header{{"type", "attachment"},
                                {"filename", "diagnostics.json"},
                                {"content_type", "application/json"},
                                {"attachment_type", "event.attachment"}};
    // The header is passed by value, so `length` is added to a copy and this constant stays as it
    // is.
    if (auto pushed = push_envelope_item(envelope, header, attachment); !pushed) {
      return std::unexpected(pushed.error());
    }
  }
  return envelope;
}

}  // namespace zorv::feedback
