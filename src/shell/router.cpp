/*
 * Decides whether a page's call may run, then runs it. A name without a colon goes to the
 * application's handler and needs only a local page; one with a colon needs a granted window, an
 * allowed name and an entry among the operations.
 */
#include "shell/router.hpp"

namespace zorv::shell {

std::string not_found_message(std::string_view command) { return "Command " + std::string(command) + " not found"; }
std::string not_allowed_message(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

// Whether window label `label` matches `pattern`.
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
      // On a mismatch the last star takes one more character and the rest is tried again: with
      // "a*c" and "abcc" it takes "b", then "bc", and the last c matches.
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

void Router::route(const Call& call, bool local) const {
  const auto& name = call.name();
  const auto& perms = permissions_;
  if (name.find(':') == std::string::npos) {
    // The own commands stand outside the tables: any of the application's
    // own pages may call them.
    if (!local) {
      call.reject(not_allowed_message(name));
      return;
    }
    // A handler that returns false has the call rejected here as not found.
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

  // Denied wins over allowed. This stands before the lookup, so a caller without the grant gets
  // the same answer whether or not the operation exists.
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
