// What a refused start says of the user's folders and the command it offers
// (see the header).
#include "platform/linux/user_folders_advice.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "platform/linux/user_folders_entries.hpp"
#include "platform/linux/user_folders_rules.hpp"
#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

namespace {

std::string gives_word(const fs::path& path) { return shell_word(path.native()); }

// The command that root runs: what is never given removed first, then what
// was taken given back.
std::string command_of(const std::vector<std::string>& remove, const std::vector<std::string>& give_back) {
  std::string out;
  if (!remove.empty()) {
    out = "rm -f --";
    for (const auto& word : remove) out += " " + word;
  }
  if (!give_back.empty()) {
    const uid_t me = ::geteuid();
    const auto name = name_of(me);
    const std::string owner =
        name.empty() ? std::to_string(me) + ":" + std::to_string(::getegid()) : shell_word(name) + ":";
    if (!out.empty()) out += " && ";
    out += "chown -R " + owner;
    for (const auto& word : give_back) out += " " + word;
  }
  return out;
}

void add_once(std::vector<std::string>& to, const std::string& item) {
  if (item.empty()) return;
  for (const auto& there : to) {
    if (there == item) return;
  }
  to.push_back(item);
}

// The one line of every fault: what each folder has, what to do, and the one

}  // namespace

Remedy remedy_for(const fs::path& what, uid_t owner, bool entry, bool through_real_path) {
  const uid_t me = ::geteuid();
  Remedy otherwise;
  otherwise.advice = entry ? say(have_root_words, {user_called(me)}) : say(start_as_words, {user_called(owner)});
  auto home = own_home();
  if (through_real_path && home) {
    std::error_code ec;
    home = fs::canonical(*home, ec);
    if (ec) return otherwise;
  }
  if (!home || !strictly_inside(what, *home)) return otherwise;
  fs::path at = *home;
  for (const auto& part : what.lexically_normal().lexically_relative(*home)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return otherwise;
    at /= part;
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return otherwise;
    if (S_ISLNK(st.st_mode)) {
      // A link that stays in the home: the command names the folder it leads to.
      std::error_code ec;
      const auto real = fs::canonical(what, ec);
      if (!ec && !through_real_path) {
        auto by_real_path = remedy_for(real, owner, entry, true);
        if (by_real_path.givable) return by_real_path;
      }
      std::error_code read_failed;
      const auto target = fs::read_symlink(at, read_failed);
      const std::string to = read_failed ? "?" : shown(target);
      struct stat behind{};
      Remedy link;
      if (::stat(at.c_str(), &behind) == 0 && behind.st_uid != me) {
        link.advice = say(link_out_words, {shown(at), to, user_called(behind.st_uid), user_called(me)});
      } else {
        link.advice = say(link_out_own_words, {shown(at), to, user_called(me)});
      }
      return link;
    }
    if (st.st_uid != me) return {true, at, {}};
  }
  // Nothing of another user's on the way: `what` itself (a folder of the
  // user's, given back with all in it).
  return {true, what, {}};
}

// "`what` belongs to user X, not to user Y, ..." with what puts it right.
Refusal belongs(const fs::path& what, uid_t owner, bool entry) {
  Refusal r;
  const auto remedy = remedy_for(what, owner, entry);
  // What the command gives back is what is said to be taken: the topmost
  // folder of another user's on the way down from the home.
  const fs::path& named = remedy.givable ? remedy.topmost : what;
  struct stat st{};
  const uid_t whose = remedy.givable && ::lstat(named.c_str(), &st) == 0 ? st.st_uid : owner;
  r.said = say(belongs_words, {shown(named), user_called(whose), user_called(::geteuid())});
  if (remedy.givable) {
    r.give_back.push_back(gives_word(remedy.topmost));
  } else {
    r.advice = remedy.advice;
  }
  return r;
}

Refusal failed(const fs::path& what, int error) {
  Refusal r;
  r.said = shown(what) + colon() + std::strerror(error);
  return r;
}

// The fault of a data folder `folder` (shown as `folder`) that holds entries of
// other users.
Refusal foreign_refusal(const fs::path& folder, const Foreign& found) {
  const uid_t me = ::geteuid();
  Refusal r;
  r.names_folder = true;
  std::string said;
  if (!found.taken.empty()) {
    const auto& first = found.taken.front();
    said = say(belongs_words, {shown(first.path), user_called(first.st.st_uid), user_called(me)});
    if (found.taken.size() > 1) said += say(more_entries_words, {std::to_string(found.taken.size() - 1)});
    // Given back one by one, or with more, as the folder that holds them.
    if (found.taken.size() > most_named) {
      const auto remedy = remedy_for(folder, me, true);
      if (remedy.givable) {
        r.give_back.push_back(gives_word(folder));
      } else {
        r.advice = remedy.advice;
      }
    } else {
      for (const auto& entry : found.taken) {
        const auto remedy = remedy_for(entry.path, entry.st.st_uid, true);
        if (remedy.givable) {
          r.give_back.push_back(gives_word(remedy.topmost));
        } else if (r.advice.empty()) {
          r.advice = remedy.advice;
        }
      }
    }
  }
  for (const auto& entry : found.odd) {
    const auto owner = user_called(entry.st.st_uid);
    std::string what;
    if (S_ISREG(entry.st.st_mode)) {
      what = say(hard_link_words, {shown(entry.path), owner, std::to_string(entry.st.st_nlink)});
    } else {
      const Words& kind = S_ISFIFO(entry.st.st_mode)   ? pipe_words
                          : S_ISSOCK(entry.st.st_mode) ? socket_words
                                                       : device_words;
      what = say(odd_entry_words, {shown(entry.path), say(kind), owner});
    }
    said += (said.empty() ? "" : semicolon()) + what;
    const auto remedy = remedy_for(entry.path, entry.st.st_uid, true);
    if (remedy.givable) {
      r.remove.push_back(gives_word(entry.path));
    } else if (r.advice.empty()) {
      r.advice = remedy.advice;
    }
  }
  r.said = shown(folder) + colon() + said;
  return r;
}

// Takes group and other access off every entry of the user's own in `dir`,
// itself one of the user's own with mode 0700, and walks its folders the same
// way, each made 0700 first. No one else may create, rename or remove names
// in such a folder, so an entry found by name is still the one looked at when

// The one line of every fault: what each folder has, what to do, and the one
// command that puts right all that a command can, after a line break.
std::string line_of(const std::vector<Refusal>& refusals) {
  // Folders of which the same is said are named together.
  std::vector<std::pair<std::vector<std::string>, std::string>> clauses;
  std::vector<std::string> advice, remove, give_back;
  for (const auto& r : refusals) {
    if (r.kind.empty() || r.names_folder) {
      clauses.push_back({{}, r.kind.empty() ? r.said : r.kind + " " + r.said});
    } else {
      const std::string named = r.kind + " " + shown(r.folder);
      bool joined = false;
      for (auto& [whats, said] : clauses) {
        if (!whats.empty() && said == r.said) {
          whats.push_back(named);
          joined = true;
          break;
        }
      }
      if (!joined) clauses.push_back({{named}, r.said});
    }
    add_once(advice, r.advice);
    for (const auto& word : r.remove) add_once(remove, word);
    for (const auto& word : r.give_back) add_once(give_back, word);
  }
  std::string out;
  const auto then = [&](const std::string& part) {
    if (!out.empty()) out += semicolon();
    out += part;
  };
  for (const auto& [whats, said] : clauses) {
    std::string named;
    for (std::size_t i = 0; i < whats.size(); ++i) named += (i == 0 ? "" : chinese ? "、" : ", ") + whats[i];
    then(named.empty() ? said : named + colon() + said);
  }
  for (const auto& step : advice) then(step);
  if (!remove.empty() || !give_back.empty()) {
    const bool several = remove.size() + give_back.size() > 1;
    const Words& lead = remove.empty()      ? (several ? give_them_words : give_it_words)
                        : give_back.empty() ? (several ? remove_them_words : remove_it_words)
                                            : remove_and_give_words;
    then(say(lead) + "\n" + command_of(remove, give_back));
  }
  return out;
}

}  // namespace zorv::platform::folders
