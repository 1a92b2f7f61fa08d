/*
 * Turns a page's message into a call and dispatches it by name. on_message reads the text with the
 * key and wraps what it holds in a Call; route then picks the handler for a name without a colon,
 * or an entry of operations_ for a name with one. The latter must first pass the permission lists
 * and the window grant.
 */
#include "shell/app.hpp"
#include "shell/call_context.hpp"
#include "shell/message.hpp"

namespace zorv::shell {

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

void App::on_message(const std::string& label, const std::string& page_uri, const std::string& text) {
  auto message = read_bridge_message(text, key_);
  if (std::holds_alternative<DroppedMessage>(message)) return;
  auto context = std::make_shared<Context>(lifeline_, states_, page_load(label), load_stops_[label].get_token());
  // A refused message still has an id to answer, so a Call with empty arguments is built just to
  // carry the rejection; a dropped one gets no answer.
  if (const auto* refused = std::get_if<RefusedMessage>(&message)) {
    Call(context, refused->cmd, nlohmann::json::object(), label, refused->id).reject(refused->rejection);
    return;
  }
  auto& read = std::get<BridgeMessage>(message);
  const Call call(std::move(context), std::move(read.cmd), std::move(read.args), label, read.id);
  route(call, is_own_page(page_uri));
}

namespace {

// On a mismatch the last '*' swallows one more character and matching resumes behind it. With
// "*-a" and "x-b-a", the '-' at 1 fails on 'b', so the star grows to "x-b" and the rest fits.
bool label_matches(const std::string& pattern, const std::string& label) {
  // Glob with '*' only.
  std::size_t p = 0, l = 0, star = std::string::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (star != std::string::npos) {
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

void App::route(const Call& call, bool local) {
  const auto& name = call.name();
  const auto& perms = config_.permissions;
  if (name.find(':') == std::string::npos) {
    // The own commands stand outside the tables: any of the application's
    // own pages may call them.
    if (!local) {
      call.reject(not_allowed_message(name));
      return;
    }
    if (!handler_ || !handler_(call)) call.reject(not_found_message(name));
    return;
  }

  const bool granted_window = [&] {
    for (const auto& w : perms.grant.windows) {
      if (label_matches(w, call.window_label())) return true;
    }
    return false;
  }();
  const bool grant_matches = granted_window && (local || !perms.grant.local_only);

  // A denied entry wins over an allowed one. This comes before the lookup, so an unpermitted name
  // reads as not allowed even if no such operation exists.
  if (perms.denied.contains(name) || !perms.allowed.contains(name) || !grant_matches) {
    call.reject(not_allowed_message(name));
    return;
  }
  const auto op = operations_.find(name);
  if (op == operations_.end()) {
    call.reject(not_found_message(name));
    return;
  }
  if (op->second.async) {
    call.spawn(op->second.run);
  } else {
    op->second.run(call);
  }
}

}  // namespace zorv::shell
