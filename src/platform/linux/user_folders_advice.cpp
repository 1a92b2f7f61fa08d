// What a refused start says of the user's folders and the command it offers
// (see the header).
#include "platform/linux/user_folders_advice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <utility>

#include "platform/linux/user_folders_entries.hpp"
#include "platform/linux/user_folders_rules.hpp"
#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

namespace {

thread_local std::time_t check_began = 0;

// " -uid 0" or " \( -uid 0 -o -uid 4243 \)": any of `values` for `test`.
template <typename T>
std::string any_of(const char* test, const std::vector<T>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += std::string(i == 0 ? " " : " -o ") + test + " " + std::to_string(values[i]);
  }
  return values.size() > 1 ? " \\(" + out + " \\)" : out;
}

// The walk of `walk`'s folder, a script for sh given the folder as $1 (in
// the folder that holds it): every entry of the walk's owners that has not
// changed since `changed_after` is given back, itself and never what a link
// in it names (a folder, a link, a file with one link), or, with `removes`,
// removed; a folder that changed since is not entered unless the check found
// it on the way (another folder moved in holds what the check never saw);
// the user's own entries stay as they are. A file with more links may also
// lie outside the folder, and a device, pipe or socket is never given.
std::string walk_script(const Walk& walk, const std::string& me, const std::string& changed_after,
                        const std::string& owner, bool all_entered) {
  const std::vector<ino_t> entered = all_entered ? walk.entered : std::vector<ino_t>{walk.inode};
  std::string out = "find \"$1\" -xdev \\( ! -uid " + me;
  out += " !" + any_of("-uid", walk.owners);
  out += " -o -newerct " + changed_after + " ! \\( -type d" + any_of("-inum", entered) + " \\) \\) -prune";
  // The outer find puts the folder's name for every {} in its command's
  // words, also inside the script: the script's own are {\} to sh.
  out += " -o -uid " + me + " -o \\( -type d -o -type l -o -type f -links 1 \\) -execdir chown -h " + owner +
         " {\\} +";
  if (walk.removes) out += " -o -execdir rm -f -- {\\} +";
  return out;
}

// The command that root runs: one `find` from the home, which finds each
// walk's folder by its owner and inode on the home's file system without
// following a link, and walks it where it is found (see walk_script). The
// user may rename or replace any folder of theirs between the advice and
// root's run: a path could then name something else, an inode on that file
// system cannot, and what the user links or moves in meanwhile has changed.
// It holds only plain words and words in '...', which every POSIX shell
// reads alike. None where it would not fit on a terminal's line.
std::optional<std::string> command_of(const CommandHome& home, const std::vector<Walk>& walks) {
  const uid_t me = ::geteuid();
  const auto name = name_of(me);
  // Inside the script's '...', a name that needs no quoting, else by number.
  const std::string owner = !name.empty() && shell_word(name) == name
                                ? name + ":"
                                : std::to_string(me) + ":" + std::to_string(::getegid());
  // Changed at or after the whole second in which the check began: a file
  // system whose times are whole seconds stamps a change in that second
  // with the second itself.
  const std::string changed_after = "@" + std::to_string(check_began - 1) + ".999999999";
  for (const bool all_entered : {true, false}) {
    std::string out = "find " + shell_word(home.path.native()) + " -xdev";
    if (walks.size() > 1) out += " \\(";
    for (std::size_t i = 0; i < walks.size(); ++i) {
      const auto& walk = walks[i];
      out += i == 0 ? "" : " \\) -o \\(";
      out += " -uid " + std::to_string(walk.owner) + " -inum " + std::to_string(walk.inode) + " -execdir sh -c '" +
             walk_script(walk, std::to_string(me), changed_after, owner, all_entered) + "' sh {} \\;";
    }
    if (walks.size() > 1) out += " \\)";
    if (out.size() <= longest_command) return out;
  }
  return std::nullopt;
}

void add_once(std::vector<std::string>& to, const std::string& item) {
  for (const auto& there : to) {
    if (there == item) return;
  }
  to.push_back(item);
}

}  // namespace

void note_check_began() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  check_began = now.tv_sec;
}

namespace {

// Whether a file system is mounted on `real` (a path without links) or on
// anything in it: a command from the home would act on what is mounted
// there, which is no part of the home (a bind mount of another user's folder
// keeps its file system's device, so only the mount table tells). Where the
// table cannot be read, it is taken to be so.
bool mounted_at_or_in(const fs::path& real) {
  std::ifstream table("/proc/self/mountinfo");
  if (!table) return true;
  const std::string inside = real.native() == "/" ? "/" : real.native() + "/";
  for (std::string line; std::getline(table, line);) {
    // The fifth field is the mount point, with space, tab, newline and
    // backslash as octal escapes.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const auto end = line.find(' ', at);
    const std::string escaped = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const auto octal = [&](std::size_t j) { return j < escaped.size() && escaped[j] >= '0' && escaped[j] <= '7'; };
      if (escaped[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
        point += static_cast<char>(((escaped[i + 1] - '0') << 6) | ((escaped[i + 2] - '0') << 3) | (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    if (point == real.native() || point.starts_with(inside)) return true;
  }
  return false;
}

// `topmost`, with status `st`, given back by the command where the command
// can reach it: on the home's file system, from a home that only root may
// move (see command_home).
Remedy givable(const fs::path& topmost, const struct stat& st, Remedy otherwise) {
  const auto home = command_home();
  if (!home) {
    otherwise.advice = say(have_root_words, {user_called(::geteuid())});
    return otherwise;
  }
  std::error_code ec;
  const auto real = fs::canonical(topmost, ec);
  if (st.st_dev != home->dev || ec || mounted_at_or_in(real)) {
    otherwise.advice = say(other_file_system_words, {shown(topmost), user_called(::geteuid())});
    otherwise.other_file_system = true;
    return otherwise;
  }
  Remedy out;
  out.givable = true;
  out.topmost = topmost;
  out.st = st;
  return out;
}

}  // namespace

std::optional<CommandHome> command_home() {
  const char* given = std::getenv("HOME");
  if (given == nullptr || *given != '/') return std::nullopt;
  std::deque<std::string> steps;
  for (const auto& part : fs::path(given).relative_path()) {
    if (!part.empty() && part != ".") steps.push_back(part.string());
  }
  fs::path real = "/";
  struct stat holder{};
  if (::lstat("/", &holder) != 0) return std::nullopt;
  int links = 0;
  while (!steps.empty()) {
    const std::string name = steps.front();
    steps.pop_front();
    if (name == "..") {
      real = real.parent_path();
      if (::lstat(real.c_str(), &holder) != 0) return std::nullopt;
      continue;
    }
    if (name == ".") continue;
    const fs::path next = real / name;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    const bool home = steps.empty() && S_ISDIR(st.st_mode);
    // Only root may change the name: in a folder of root's that no one else
    // may write to, or in a sticky one where it is root's (the home's name
    // may be the user's: a link put in the home's place is not followed by
    // the command, and any folder put there holds nothing of root's).
    const int fd = open_retrying(AT_FDCWD, real.c_str(), O_PATH | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    const bool open_to_others = others_than_may_write(0, fd, holder);
    ::close(fd);
    if (holder.st_uid != 0) return std::nullopt;
    if (open_to_others && ((holder.st_mode & S_ISVTX) == 0 || (!home && st.st_uid != 0))) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const auto target = fs::read_symlink(next, ec);
      if (ec || ++links > most_links) return std::nullopt;
      std::deque<std::string> inner;
      for (const auto& part : target.relative_path()) {
        if (!part.empty() && part != ".") inner.push_back(part.string());
      }
      steps.insert(steps.begin(), inner.begin(), inner.end());
      if (target.is_absolute()) {
        real = "/";
        if (::lstat("/", &holder) != 0) return std::nullopt;
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    if (home) {
      if (st.st_uid != ::geteuid() || !printable(next.native())) return std::nullopt;
      return CommandHome{next, st.st_dev};
    }
    if (st.st_uid != 0) return std::nullopt;
    real = next;
    holder = st;
  }
  return std::nullopt;
}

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
    if (st.st_uid != me) return givable(at, st, otherwise);
  }
  // Nothing of another user's on the way: `what` itself (a folder of the
  // user's, walked for what was taken in it).
  struct stat st{};
  if (::lstat(what.c_str(), &st) != 0) return otherwise;
  return givable(what, st, otherwise);
}

// "`what` belongs to user X, not to user Y, ..." with what puts it right.
Refusal belongs(const fs::path& what, uid_t owner, bool entry) {
  Refusal r;
  const auto remedy = remedy_for(what, owner, entry);
  // What the command gives back is what is said to be taken: the topmost
  // folder of another user's on the way down from the home.
  const fs::path& named = remedy.givable ? remedy.topmost : what;
  const uid_t whose = remedy.givable ? remedy.st.st_uid : owner;
  r.said = say(belongs_words, {shown(named), user_called(whose), user_called(::geteuid())});
  if (remedy.givable) {
    r.walks.push_back({remedy.st.st_uid, remedy.st.st_ino, {remedy.st.st_uid}, {remedy.st.st_ino}, false, 1, 0});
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
    if (found.taken.size() == 2) said += say(more_entry_words);
    if (found.taken.size() > 2) said += say(more_entries_words, {std::to_string(found.taken.size() - 1)});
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
  }
  r.said = shown(folder) + colon() + said;
  // One walk of the data folder gives back every entry found and removes
  // what is never given; what lies on another file system than the data
  // folder, or holds what does, is out of its reach, and so is the data
  // folder where anything is mounted in it.
  const auto elsewhere = [&](const fs::path& path) {
    return say(other_file_system_words, {shown(path), user_called(me)});
  };
  // The first entry found, taken or odd, that `is`.
  const auto first_that = [&](const auto& is) -> const Foreign::Entry* {
    for (const auto* entries : {&found.taken, &found.odd}) {
      for (const auto& entry : *entries) {
        if (is(entry)) return &entry;
      }
    }
    return nullptr;
  };
  const auto remedy = remedy_for(folder, me, true);
  const auto* out_of_reach = first_that([](const Foreign::Entry& e) { return e.other_device; });
  if (out_of_reach != nullptr) {
    r.advice = remedy.givable || remedy.other_file_system ? elsewhere(out_of_reach->path) : remedy.advice;
  } else if (remedy.givable && found.any()) {
    Walk walk{remedy.st.st_uid, remedy.st.st_ino, found.owners, {remedy.st.st_ino}, true, found.taken.size(),
              found.odd.size()};
    for (const ino_t inode : found.holding) {
      if (std::ranges::find(walk.entered, inode) == walk.entered.end()) walk.entered.push_back(inode);
    }
    r.walks.push_back(std::move(walk));
  } else if (remedy.other_file_system) {
    // Named by the entry that the mount is at or in, where one is.
    const auto* mounted = first_that([](const Foreign::Entry& e) {
      std::error_code ec;
      const auto real = fs::canonical(e.path, ec);
      return !ec && mounted_at_or_in(real);
    });
    r.advice = elsewhere(mounted != nullptr ? mounted->path : folder);
  } else {
    r.advice = remedy.advice;
  }
  return r;
}

// The one line of every fault: what each folder has, what to do, and the one
// command that puts right all that a command can, after a line break.
std::string line_of(const std::vector<Refusal>& refusals) {
  // Folders of which the same is said are named together.
  std::vector<std::pair<std::vector<std::string>, std::string>> clauses;
  std::vector<std::string> advice;
  std::vector<Walk> walks;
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
    if (!r.advice.empty()) add_once(advice, r.advice);
    for (const auto& walk : r.walks) {
      const bool there = std::ranges::any_of(
          walks, [&](const Walk& w) { return w.owner == walk.owner && w.inode == walk.inode; });
      if (!there) walks.push_back(walk);
    }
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
  const auto home = walks.empty() ? std::nullopt : command_home();
  const auto command = home ? command_of(*home, walks) : std::nullopt;
  if (!walks.empty() && !command) add_once(advice, say(have_root_words, {user_called(::geteuid())}));
  for (const auto& step : advice) then(step);
  if (command) {
    std::size_t given = 0, removed = 0;
    for (const auto& walk : walks) {
      given += walk.given;
      removed += walk.removed;
    }
    const bool several = given + removed > 1;
    const Words& lead = removed == 0 ? (several ? give_them_words : give_it_words)
                        : given == 0 ? (several ? remove_them_words : remove_it_words)
                                     : remove_and_give_words;
    then(say(lead) + "\n" + *command);
  }
  return out;
}

}  // namespace zorv::platform::folders
