// The walk to a folder the program writes in (see the header).
#include "platform/linux/user_folders_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>

#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform::folders {

namespace fs = std::filesystem;

namespace {

Found refused(Refusal r) {
  Found out;
  out.refused = std::move(r);
  return out;
}

}  // namespace

Found walk_to(const fs::path& given, Pass pass, bool data) {
  const uid_t me = ::geteuid();
  // Taken as the system takes it: `..` after a link is the folder above
  // where the link leads, never the folder that holds the link.
  auto path = given;
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // a trailing slash
  Fd here(open_retrying(AT_FDCWD, path.is_absolute() ? "/" : ".", O_PATH | O_DIRECTORY));
  struct stat here_st{};
  if (!here || ::fstat(here.get(), &here_st) != 0) return refused(failed(path, errno));
  // The folder `here` is, as the user named it: within what a link leads to,
  // the link.
  fs::path at = path.is_absolute() ? fs::path("/") : fs::path();
  // The same folder by its own path, where links lead.
  fs::path real = path.is_absolute() ? fs::path("/") : fs::path(".");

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

  // "N is in F, where another user may rename it away": F the folder that
  // others may write to, by its own path.
  const auto renamed = [&](const Step& step, const fs::path& named) {
    Refusal r;
    r.said = at == real ? say(renamed_words, {shown(named), shown(at)})
                        : say(renamed_behind_link_words, {shown(real / step.name), shown(named), shown(real)});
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
      if (real.has_relative_path()) real = real.parent_path();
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
      if (!stays_put(here.get(), here_st, as_made)) return renamed(step, named);
      // Where only this user may make names, no one else can make it first:
      // the first writer makes it.
      if (pass == Pass::look || !others_may_write(here.get(), here_st)) return {};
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
    if (!stays_put(here.get(), here_st, st)) {
      if (last && data && S_ISLNK(st.st_mode) && mine_or_roots(st.st_uid)) {
        return data_link_refused(say(link_in_words, {shown(real)}));
      }
      return renamed(step, named);
    }
    if (S_ISLNK(st.st_mode)) {
      if (last && data) {
        // The data folder as a link: only the user's own, in a folder that
        // only the user may write to.
        if (st.st_uid != me) {
          return data_link_refused(say(link_of_words, {user_called(st.st_uid), user_called(me)}));
        }
        if (here_st.st_uid != me || others_may_write(here.get(), here_st)) {
          return data_link_refused(say(link_in_words, {shown(real)}));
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
        real = "/";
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
    real /= step.name;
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

}  // namespace zorv::platform::folders
