#include "platform/user_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "platform/locale.hpp"

namespace zorv::platform {
namespace {

namespace fs = std::filesystem;

// How deep the walk of a data folder goes; what lies deeper stays as it is,
// unseen.
constexpr int deepest_walk = 32;
// Links followed on the way to a folder, as the kernel allows.
constexpr int most_links = 40;
// Entries of other users that a command names one by one; with more, it
// names the data folder that holds them.
constexpr std::size_t most_named = 16;

// ---- Words ------------------------------------------------------------------

// The language of the line being made, set by each public call.
thread_local bool chinese = false;

struct Speaking {
  Speaking() { chinese = prefers_chinese(); }
};

struct Words {
  const char* en;
  const char* zh;
};

// `words` in the line's language, each "{N}" the Nth of `parts` (the two
// languages put them in different orders).
std::string say(const Words& words, std::initializer_list<std::string_view> parts = {}) {
  const std::string_view pattern = chinese ? words.zh : words.en;
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const auto n = static_cast<std::size_t>(pattern[i + 1 < pattern.size() ? i + 1 : i] - '0');
    if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' && n < parts.size()) {
      out += parts.begin()[n];
      i += 2;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string colon() { return chinese ? "：" : ": "; }
std::string semicolon() { return chinese ? "；" : "; "; }

constexpr Words belongs_words{"{0} belongs to {1}, not to {2}, who runs the program",
                               "{0} 属于{1}，而不是运行本程序的{2}"};
constexpr Words start_as_words{"start the program as {0}", "请以{0} 的身份启动本程序"};
constexpr Words have_root_words{"have root give it back to {0}", "请让 root 把它归还给{0}"};
constexpr Words link_out_words{"{0} is a link out of the home to {1}, a folder of {2}: remove the link or point it at "
                               "a folder of {3}'s own",
                               "{0} 是指向主目录之外的链接，指向{2} 的文件夹 {1}：请删除该链接，或让它指向{3} 自己的文件夹"};
constexpr Words link_out_own_words{"{0} is a link out of the home to {1}: have root give back to {2} what in it "
                                   "belongs to another user",
                                   "{0} 是指向主目录之外 {1} 的链接：请让 root 把其中属于其他用户的条目归还给{2}"};
constexpr Words renamed_words{"{0} is in {1}, where another user may rename it away and put a folder of their own in "
                              "its place; use a folder that no other user may write to",
                              "{0} 位于 {1} 中，其他用户可以把它移走并换上自己的文件夹；请使用其他用户无法写入的文件夹"};
constexpr Words more_entries_words{" and {0} more entries of other users", "，另有 {0} 个条目属于其他用户"};
constexpr Words hard_link_words{"{0} is a file of {1} with {2} links, which may also lie outside the folder: it is "
                                "removed, never given",
                                "{0} 是{1} 的文件，有 {2} 个链接，同一文件也可能位于该文件夹之外：应删除它，而不是归还"};
constexpr Words odd_entry_words{"{0} is a {1} of {2}, not a file, folder or link: it is removed, never given",
                                "{0} 是{2} 的{1}，不是文件、文件夹或链接：应删除它，而不是归还"};
constexpr Words pipe_words{"pipe", "管道"};
constexpr Words socket_words{"socket", "套接字"};
constexpr Words device_words{"device", "设备文件"};
constexpr Words link_of_words{"a link of {0}, not of {1}, who runs the program", "{0} 的链接，而不是运行本程序的{1} 的"};
constexpr Words link_in_words{"a link in {0}, a folder that others may write to",
                              "位于其他用户可写入的文件夹 {0} 中的链接"};
constexpr Words link_to_words{"a link to {0}", "指向 {0} 的链接"};
constexpr Words link_to_theirs_words{"a link to {0}, a folder of {1}, not of {2}, who runs the program",
                                     "指向{1} 的文件夹 {0} 的链接，而不是运行本程序的{2} 的"};
constexpr Words repoint_words{"remove the link or point it at a folder of {0}'s own",
                              "请删除该链接，或让它指向{0} 自己的文件夹"};
constexpr Words changed_words{"it changed while it was looked at; start the program again",
                              "检查期间它发生了变化；请重新启动本程序"};
constexpr Words private_failed_words{"cannot make it private: {0}", "无法设为私有：{0}"};
constexpr Words give_it_words{"to give it back, run as root:", "要归还它，请以 root 身份运行："};
constexpr Words give_them_words{"to give them back, run as root:", "要归还它们，请以 root 身份运行："};
constexpr Words remove_it_words{"to remove it, run as root:", "要删除它，请以 root 身份运行："};
constexpr Words remove_them_words{"to remove them, run as root:", "要删除它们，请以 root 身份运行："};
constexpr Words remove_and_give_words{"to remove what is never given and give back the rest, run as root:",
                                      "要删除不能归还的条目并归还其余条目，请以 root 身份运行："};
constexpr Words user_words{"user {0}", "用户 {0}"};
constexpr Words data_folder_words{"data folder", "数据文件夹"};
constexpr Words home_words{"HOME", "主目录 HOME"};

// ---- Names as they are shown ---------------------------------------------------

// The length of the UTF-8 sequence that `s` starts with, and its code point;
// 0 when it starts with no valid sequence (overlong, a surrogate, too large).
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned first = byte(0);
  if (first < 0x80) {
    cp = first;
    return 1;
  }
  std::size_t length;
  char32_t least;
  if ((first & 0xe0) == 0xc0) {
    length = 2, cp = first & 0x1f, least = 0x80;
  } else if ((first & 0xf0) == 0xe0) {
    length = 3, cp = first & 0x0f, least = 0x800;
  } else if ((first & 0xf8) == 0xf0) {
    length = 4, cp = first & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3f);
  }
  if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

// C0 and C1 controls and DEL: a terminal acts on them.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

bool printable(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    const auto length = utf8_sequence(s, cp);
    if (length == 0 || is_control(cp)) return false;
    s.remove_prefix(length);
  }
  return true;
}

// $'...', in which each byte of `s` stands as itself or escaped.
std::string escaped_word(std::string_view s) {
  std::string out = "$'";
  while (!s.empty()) {
    char32_t cp;
    const auto length = utf8_sequence(s, cp);
    if (length > 0 && !is_control(cp)) {
      if (cp == '\\' || cp == '\'') out += '\\';
      out.append(s.substr(0, length));
      s.remove_prefix(length);
      continue;
    }
    const auto byte = static_cast<unsigned char>(s.front());
    if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\t') {
      out += "\\t";
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(byte));
      out += octal;
    }
    s.remove_prefix(1);
  }
  return out + "'";
}

// A name from the disk or the user database as the line shows it.
std::string shown(std::string_view name) { return printable(name) ? std::string(name) : escaped_word(name); }
std::string shown(const std::string& name) { return shown(std::string_view(name)); }
std::string shown(const fs::path& path) { return shown(std::string_view(path.native())); }

// A word for a POSIX shell that names `word` exactly.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                              "0123456789/._-+,:@%") == std::string_view::npos;
  if (plain) return std::string(word);
  if (!printable(word)) return escaped_word(word);
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// ---- Users ------------------------------------------------------------------

// The user's name in the user database; empty when it has none.
std::string name_of(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name != nullptr ? found->pw_name : "";
}

std::string user_called(uid_t uid) {
  const auto name = name_of(uid);
  return say(user_words, {name.empty() ? std::to_string(uid) : shown(name)});
}

// Whether `gid` is the running user's private group: named as the user, with
// no one else among its members.
bool private_group(gid_t gid) {
  const auto me = name_of(::geteuid());
  if (me.empty()) return false;
  std::vector<char> buffer(65536);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (found->gr_name == nullptr || me != found->gr_name) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (me != *member) return false;
  }
  return true;
}

// ---- Folders ----------------------------------------------------------------

bool shared_by_everyone(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
}

// Whether users other than the running one may make, rename or remove names
// in the folder `dir` (its owner aside).
bool others_may_write(const struct stat& dir) {
  if ((dir.st_mode & S_IWOTH) != 0) return true;
  return (dir.st_mode & S_IWGRP) != 0 && !private_group(dir.st_gid);
}

bool mine_or_roots(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Whether the name of `entry` in the folder `holder` stays as it is: no user
// but this one (and root) may rename it away and put another in its place.
bool stays_put(const struct stat& holder, const struct stat& entry) {
  if (!mine_or_roots(holder.st_uid)) return false;
  if (!others_may_write(holder)) return true;
  return (holder.st_mode & S_ISVTX) != 0 && mine_or_roots(entry.st_uid);
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

int open_retrying(int at, const char* name, int flags) {
  int fd;
  do {
    fd = ::openat(at, name, flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool strictly_inside(const fs::path& inner, const fs::path& outer) {
  const auto a = inner.lexically_normal();
  const auto b = outer.lexically_normal();
  auto i = a.begin();
  for (auto o = b.begin(); o != b.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing slash
    if (i == a.end() || *i != *o) return false;
  }
  return i != a.end() && !i->empty();
}

// The home folder of the user who runs the program: HOME, when it is a
// folder of the user's own.
std::optional<fs::path> own_home() {
  const char* home = std::getenv("HOME");
  struct stat st{};
  if (home == nullptr || *home != '/' || ::stat(home, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return fs::path(home).lexically_normal();
}

// ---- What the user is told ----------------------------------------------------

// One fault found, with what puts it right.
struct Refusal {
  std::string kind;            // "data folder"; empty for a single folder's check
  fs::path folder;             // the folder it was found for
  bool names_folder = false;   // `said` begins with the folder itself
  std::string said;
  std::string advice;                  // what to do where no command does it
  std::vector<std::string> give_back;  // shell words, for chown -R
  std::vector<std::string> remove;     // shell words, for rm -f --
};

// How something of another user's, `what`, on the way to or in a folder that
// the program writes in, gets back to the user: a command names what the
// user's home held and another user took (the topmost such folder on the way
// down from the home), but only where no link stands on that way, since a
// command through a link would give the user what the link leads to. `entry`:
// `what` lies in a folder of the user's own.
struct Remedy {
  bool givable = false;
  fs::path topmost;
  std::string advice;
};

Remedy remedy_for(const fs::path& what, uid_t owner, bool entry, bool through_real_path = false) {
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

std::string gives_word(const fs::path& path) { return shell_word(path.native()); }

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

// ---- The walk to a folder -------------------------------------------------------

enum class Pass {
  look,  // nothing is made or changed
  make,  // a missing folder where others may make names is made
};

struct Found {
  Fd folder;             // an O_PATH descriptor of the folder; none when it is missing
  std::optional<Refusal> refused;
};

Found refused(Refusal r) {
  Found out;
  out.refused = std::move(r);
  return out;
}

// Goes to `given` one name at a time by descriptor, following links as the
// kernel would, and checks each name on the way (see check_folder_to_write).
// `data`: `given` is the data folder, which may itself be a link only as
// make_folder_private says.
Found walk_to(const fs::path& given, Pass pass, bool data) {
  const uid_t me = ::geteuid();
  auto path = given.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // a trailing slash
  Fd here(open_retrying(AT_FDCWD, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY));
  struct stat here_st{};
  if (!here || ::fstat(here.get(), &here_st) != 0) return refused(failed(path, errno));
  // The folder `here` is, as the user named it: within what a link leads to,
  // the link.
  fs::path at = path.is_absolute() ? fs::path("/") : fs::path();

  struct Step {
    std::string name;
    bool given;  // a name of `given`, not of a link's target
  };
  std::deque<Step> steps;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) steps.push_back({part.string(), true});
  }
  const std::size_t last_given = steps.size();
  std::size_t given_taken = 0;
  int links = 0;
  int made = 0;
  // Set while the data folder, a link, is followed: its words when it fails.
  std::optional<std::string> data_link_to;
  const auto data_link_failed = [&](int error) {
    Refusal r;
    r.names_folder = true;
    r.said = shown(path) + colon() + say(link_to_words, {*data_link_to}) + colon() + std::strerror(error);
    return refused(std::move(r));
  };
  const auto data_link_refused = [&](std::string said, std::string advice = {}) {
    Refusal r;
    r.names_folder = true;
    r.said = shown(path) + colon() + std::move(said);
    r.advice = std::move(advice);
    return refused(std::move(r));
  };

  while (!steps.empty()) {
    const Step step = steps.front();
    steps.pop_front();
    if (step.given) ++given_taken;
    const bool last = step.given && given_taken == last_given;
    if (step.name == ".") continue;
    const fs::path named = step.given ? at / step.name : at;
    if (step.name == "..") {
      Fd up(open_retrying(here.get(), "..", O_PATH | O_DIRECTORY));
      if (!up || ::fstat(up.get(), &here_st) != 0) {
        return data_link_to ? data_link_failed(errno) : refused(failed(named, errno));
      }
      here = std::move(up);
      at = named;
      continue;
    }
    struct stat st{};
    if (::fstatat(here.get(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (data_link_to) return data_link_failed(error);
      // A folder that cannot be looked into: its owner decides.
      if (error == EACCES && here_st.st_uid != me) return refused(belongs(at, here_st.st_uid, false));
      if (error != ENOENT) return refused(failed(named, error));
      // Missing: it would be made in `here`.
      if (here_st.st_uid != me && !shared_by_everyone(here_st)) return refused(belongs(at, here_st.st_uid, false));
      struct stat as_made = here_st;
      as_made.st_uid = me;
      if (!stays_put(here_st, as_made)) {
        Refusal r;
        r.said = say(renamed_words, {shown(named), shown(at)});
        return refused(std::move(r));
      }
      // Where only this user may make names, no one else can make it first:
      // the first writer makes it.
      if (pass == Pass::look || !others_may_write(here_st)) return {};
      if (++made > 3) return refused(failed(named, EEXIST));
      if (::mkdirat(here.get(), step.name.c_str(), 0700) != 0 && errno != EEXIST) return refused(failed(named, errno));
      // Looked at again by descriptor: made by this program, or by someone
      // else in the meantime.
      steps.push_front(step);
      if (step.given) --given_taken;
      continue;
    }
    const bool theirs = !mine_or_roots(st.st_uid) && !(S_ISDIR(st.st_mode) && shared_by_everyone(st));
    // Run as root, a folder of another user's on the way makes it that
    // user's start.
    if (me == 0 && S_ISDIR(st.st_mode) && theirs && !data_link_to) return refused(belongs(named, st.st_uid, false));
    if (last && S_ISDIR(st.st_mode) && st.st_uid != me && !shared_by_everyone(st)) {
      return refused(belongs(named, st.st_uid, false));
    }
    if (!stays_put(here_st, st)) {
      if (last && data && S_ISLNK(st.st_mode) && mine_or_roots(st.st_uid)) {
        return data_link_refused(say(link_in_words, {shown(at)}));
      }
      Refusal r;
      r.said = say(renamed_words, {shown(named), shown(at)});
      return refused(std::move(r));
    }
    if (S_ISLNK(st.st_mode)) {
      if (last && data) {
        // The data folder as a link: only the user's own, in a folder that
        // only the user may write to.
        if (st.st_uid != me) {
          return data_link_refused(say(link_of_words, {user_called(st.st_uid), user_called(me)}));
        }
        if (here_st.st_uid != me || (here_st.st_mode & 022) != 0) {
          return data_link_refused(say(link_in_words, {shown(at)}));
        }
      }
      if (++links > most_links) return data_link_to ? data_link_failed(ELOOP) : refused(failed(named, ELOOP));
      std::string target(PATH_MAX, '\0');
      const auto length = ::readlinkat(here.get(), step.name.c_str(), target.data(), target.size());
      if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        return refused(failed(named, length < 0 ? errno : ENAMETOOLONG));
      }
      target.resize(static_cast<std::size_t>(length));
      if (last && data) data_link_to = shown(target);
      const fs::path to(target);
      if (to.is_absolute()) {
        Fd root(open_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
        if (!root || ::fstat(root.get(), &here_st) != 0) return refused(failed(named, errno));
        here = std::move(root);
      }
      std::deque<Step> inner;
      for (const auto& part : to.relative_path()) {
        if (!part.empty()) inner.push_back({part.string(), false});
      }
      steps.insert(steps.begin(), inner.begin(), inner.end());
      at = named;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return data_link_to ? data_link_failed(ENOTDIR) : refused(failed(named, ENOTDIR));
    Fd next(open_retrying(here.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW));
    struct stat now{};
    if (!next || ::fstat(next.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      Refusal r;
      r.said = shown(named) + colon() + say(changed_words);
      return refused(std::move(r));
    }
    here = std::move(next);
    here_st = now;
    at = named;
  }
  // The folder itself, as its descriptor has it.
  if (data_link_to && here_st.st_uid != me) {
    return data_link_refused(say(link_to_theirs_words, {*data_link_to, user_called(here_st.st_uid), user_called(me)}),
                             say(repoint_words, {user_called(me)}));
  }
  if (here_st.st_uid != me && (data || !shared_by_everyone(here_st))) {
    return refused(belongs(at, here_st.st_uid, false));
  }
  Found out;
  out.folder = std::move(here);
  return out;
}

// ---- What a data folder holds ---------------------------------------------------

// Walks the entries in `dir`, the folder `path`, depth first, never through
// a link: `visit` sees each (the folder's descriptor and path, the entry's
// name, own status and depth); the folders that `enter` accepts (given their
// descriptor and status) are walked in turn, at most deepest_walk levels down.
template <typename Visit, typename Enter>
void walk(DIR* dir, const fs::path& path, int depth, Visit& visit, Enter& enter) {
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(fd, path, entry->d_name, st, depth);
    if (!S_ISDIR(st.st_mode) || depth >= deepest_walk) continue;
    const int sub = open_retrying(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (sub < 0) continue;
    DIR* inner = enter(sub, st) ? ::fdopendir(sub) : nullptr;
    if (inner == nullptr) {
      ::close(sub);
      continue;
    }
    walk(inner, path / entry->d_name, depth + 1, visit, enter);
    ::closedir(inner);
  }
}

// The entries of other users in a data folder: those given back (the topmost
// of each branch) and those removed instead (one with more than one link,
// whose file may lie outside the folder, or one that is no file, folder or
// link). What lies in a folder of another user's that the user cannot read is
// given back with it, unseen.
struct Foreign {
  struct Entry {
    fs::path path;
    struct stat st;
  };
  std::vector<Entry> taken;
  std::vector<Entry> odd;
  bool any() const { return !taken.empty() || !odd.empty(); }
};

Foreign foreign_entries(DIR* dir, const fs::path& path) {
  Foreign found;
  const uid_t me = ::geteuid();
  // The depth below which the walk is inside a folder of another user's.
  // The mark at index d is that of the folder whose entries lie at depth
  // d + 1 (index 0: the data folder itself).
  std::vector<bool> inside_theirs{false};
  auto visit = [&](int, const fs::path& in, const char* name, const struct stat& st, int depth) {
    inside_theirs.resize(static_cast<std::size_t>(depth));
    if (st.st_uid == me) return;
    const bool kept_kind = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISREG(st.st_mode);
    if (!kept_kind || (S_ISREG(st.st_mode) && st.st_nlink > 1)) {
      found.odd.push_back({in / name, st});
    } else if (!inside_theirs.back()) {
      found.taken.push_back({in / name, st});
    }
  };
  auto enter = [&](int, const struct stat& st) {
    inside_theirs.push_back(inside_theirs.back() || st.st_uid != me);
    return true;
  };
  walk(dir, path, 1, visit, enter);
  // In the order of their names, whatever order the folder lists them in.
  const auto by_path = [](const Foreign::Entry& a, const Foreign::Entry& b) { return a.path < b.path; };
  std::sort(found.taken.begin(), found.taken.end(), by_path);
  std::sort(found.odd.begin(), found.odd.end(), by_path);
  return found;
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
// its mode is set. Gives whether it met an entry of another user's (one put
// there since the folder was read through), which it leaves as it is.
bool make_entries_private(DIR* dir, const fs::path& path) {
  const uid_t me = ::geteuid();
  bool met_theirs = false;
  auto visit = [&](int fd, const fs::path&, const char* name, const struct stat& st, int) {
    if (st.st_uid != me) {
      met_theirs = true;
    } else if (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0) {
      static_cast<void>(::fchmodat(fd, name, st.st_mode & 0700, 0));
    }
  };
  auto enter = [&](int sub, const struct stat& st) {
    if (st.st_uid != me) return false;
    struct stat now{};
    return ::fstat(sub, &now) == 0 && now.st_uid == me && ((now.st_mode & 07777) == 0700 || ::fchmod(sub, 0700) == 0);
  };
  walk(dir, path, 1, visit, enter);
  return met_theirs;
}

// The data folder behind `found` (an O_PATH descriptor): read through for
// entries of other users (`make` false), or made private (`make`, once it was
// read through: an entry of another user's put there since is named all the
// same).
std::optional<Refusal> claim_data_folder(const Fd& found, const fs::path& folder, bool make) {
  const int fd = open_retrying(found.get(), ".", O_RDONLY | O_DIRECTORY);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    Refusal r = failed(folder, error);
    r.names_folder = true;
    return r;
  }
  std::optional<Refusal> refusal;
  struct stat st{};
  if (!make) {
    if (const auto foreign = foreign_entries(dir, folder); foreign.any()) refusal = foreign_refusal(folder, foreign);
  } else if (::fstat(::dirfd(dir), &st) != 0 || ((st.st_mode & 07777) != 0700 && ::fchmod(::dirfd(dir), 0700) != 0)) {
    Refusal r;
    r.names_folder = true;
    r.said = shown(folder) + colon() + say(private_failed_words, {std::strerror(errno)});
    refusal = std::move(r);
  } else if (make_entries_private(dir, folder)) {
    ::rewinddir(dir);
    refusal = foreign_refusal(folder, foreign_entries(dir, folder));
  }
  ::closedir(dir);
  return refusal;
}

}  // namespace

std::expected<void, std::string> check_folder_to_write(const fs::path& folder) {
  const Speaking speaking;
  const auto found = walk_to(folder, Pass::look, false);
  if (found.refused) return std::unexpected(line_of({*found.refused}));
  return {};
}

std::expected<void, std::string> make_folder_private(const fs::path& folder) {
  const Speaking speaking;
  const auto found = walk_to(folder, Pass::look, true);
  if (found.refused) return std::unexpected(line_of({*found.refused}));
  if (!found.folder) return {};  // the first writer makes it
  // Nothing changes until nothing in the folder is another user's.
  for (const bool make : {false, true}) {
    if (auto refusal = claim_data_folder(found.folder, folder, make)) return std::unexpected(line_of({*refusal}));
  }
  return {};
}

std::expected<void, std::string> claim_user_folders(const std::optional<fs::path>& data_folder,
                                                    const std::vector<FolderToWrite>& others) {
  const Speaking speaking;
  struct Job {
    std::string kind;
    fs::path folder;
    bool data = false;
    bool home = false;  // only looked at
  };
  std::vector<Job> jobs;
  // Run as root with a user's HOME, the start is that user's.
  if (const char* home = std::getenv("HOME"); ::geteuid() == 0 && home != nullptr && *home != '\0') {
    jobs.push_back({say(home_words), home, false, true});
  }
  if (data_folder) jobs.push_back({say(data_folder_words), *data_folder, true});
  for (const auto& other : others) jobs.push_back({chinese ? other.what_zh : other.what, other.folder});
  // First every folder is looked at, with nothing changed, and every fault
  // said at once. Then what is missing where others may make names is made
  // and looked at again by descriptor; a folder that was there is the one its
  // descriptor holds.
  std::vector<Refusal> refusals;
  std::vector<Found> found(jobs.size());
  for (const Pass pass : {Pass::look, Pass::make}) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const auto& job = jobs[i];
      const bool walked_again = pass == Pass::look || (!job.home && !found[i].folder);
      if (walked_again) {
        found[i] = walk_to(job.folder, pass, job.data);
      } else if (!job.data || !found[i].folder) {
        continue;
      }
      std::optional<Refusal> refusal = std::move(found[i].refused);
      if (!refusal && job.data && found[i].folder) {
        refusal = claim_data_folder(found[i].folder, job.folder, pass == Pass::make);
      }
      if (!refusal) continue;
      refusal->kind = job.kind;
      refusal->folder = job.folder;
      refusals.push_back(std::move(*refusal));
    }
    if (!refusals.empty()) return std::unexpected(line_of(refusals));
  }
  return {};
}

}  // namespace zorv::platform
