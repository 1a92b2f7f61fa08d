// The start's check of the user's folders: the three calls of the header,
// which walk each folder (user_folders_walk), read the data folder through
// (user_folders_entries) and say every fault in one line (user_folders_advice).
#include "platform/user_folders.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/user_folders_advice.hpp"
#include "platform/linux/user_folders_entries.hpp"
#include "platform/linux/user_folders_rules.hpp"
#include "platform/linux/user_folders_walk.hpp"
#include "platform/linux/user_folders_words.hpp"

namespace zorv::platform {

namespace fs = std::filesystem;
using namespace folders;

std::expected<void, std::string> check_folder_to_write(const fs::path& folder) {
  const Speaking speaking;
  forget_user_database();
  note_check_began();
  const auto found = walk_to(folder, Pass::look, false);
  if (found.refused) return std::unexpected(line_of({*found.refused}));
  return {};
}

std::expected<void, std::string> make_folder_private(const fs::path& folder) {
  const Speaking speaking;
  forget_user_database();
  note_check_began();
  const auto found = walk_to(folder, Pass::look, true);
  if (found.refused) return std::unexpected(line_of({*found.refused}));
  if (!found.folder) return {};  // the first writer makes it
  // Nothing changes until nothing in the folder is another user's.
  std::optional<bool> to_make_private;
  if (auto refusal = claim_data_folder(found.folder, folder, true, to_make_private)) {
    return std::unexpected(line_of({*refusal}));
  }
  return {};
}

namespace {

// A folder that claim_user_folders walks to.
struct Job {
  std::string kind;
  fs::path folder;
  bool data = false;
  bool home = false;  // only looked at
  std::string own_when_shared = {};
  std::string variable = {};
  std::optional<bool> to_make_private = std::nullopt;  // the data folder's, once read through
  bool in_own = false;  // `folder` is the program's own in the shared one
};

// The home the user database gives the user `uid`, when it is a folder of the
// user's own (a service account's /nonexistent is none).
std::optional<fs::path> database_home(uid_t uid) {
  const auto home = home_of(uid);
  struct stat st{};
  if (!home.starts_with('/') || ::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return std::nullopt;
  }
  return fs::path(home);
}

// HOME, in which lie the folders that no variable names: it must name an
// existing folder by an absolute path and, run as a user other than root, be
// the user's own (root with a user's HOME is that user's start, which the
// walk says). Said with what to set it to instead.
std::optional<Refusal> home_refusal() {
  const uid_t me = ::geteuid();
  const char* home = std::getenv("HOME");
  Refusal r;
  r.kind = say(home_words);
  r.names_folder = true;
  struct stat st{};
  if (home == nullptr) {
    r.said = say(home_unset_words);
  } else if (*home == '\0') {
    r.said = say(home_empty_words);
  } else if (*home != '/') {
    r.said = say(home_relative_words, {shown(std::string_view(home))});
  } else if (::stat(home, &st) != 0) {
    const int error = errno;
    r.said = error == ENOENT || error == ENOTDIR ? say(home_missing_words, {shown(std::string_view(home))})
                                                 : shown(std::string_view(home)) + colon() + std::strerror(error);
  } else if (!S_ISDIR(st.st_mode)) {
    r.said = say(home_not_folder_words, {shown(std::string_view(home))});
  } else if (st.st_uid != me && me != 0) {
    r.said = say(belongs_words, {shown(std::string_view(home)), user_called(st.st_uid), user_called(me)});
  } else {
    return std::nullopt;
  }
  const auto database = database_home(me);
  r.advice = database ? say(set_home_to_words, {user_called(me), shown(*database)})
                      : say(set_home_words, {user_called(me)});
  return r;
}

// Where the folder `found` holds is shared by everyone, the names that
// libraries write in it are anyone's to make first: the job then goes to the
// program's own folder in it, `own_when_shared`. True when it did.
bool own_folder_instead(Job& job, const Found& found) {
  struct stat st{};
  if (job.own_when_shared.empty() || job.in_own || !found.folder || ::fstat(found.folder.get(), &st) != 0 ||
      !shared_by_everyone(st)) {
    return false;
  }
  job.folder /= job.own_when_shared;
  job.in_own = true;
  return true;
}

}  // namespace

std::expected<void, std::string> claim_user_folders(const std::optional<fs::path>& data_folder,
                                                    const std::vector<FolderToWrite>& others) {
  const Speaking speaking;
  forget_user_database();
  note_check_began();
  std::vector<Job> jobs;
  std::vector<Refusal> refusals;
  const char* home = std::getenv("HOME");
  auto home_refused = home_refusal();
  const bool refused_home = home_refused.has_value();
  // What lies in a HOME that is refused is not looked at: the walk would
  // only blame the owner of the folders above it.
  const auto in_refused_home = [&](const fs::path& folder) {
    // `folder` is HOME or in it.
    return refused_home && home != nullptr && *home == '/' && strictly_inside(folder / "x", home);
  };
  if (refused_home) {
    refusals.push_back(std::move(*home_refused));
  } else if (::geteuid() == 0) {
    // Run as root with a user's HOME, the start is that user's.
    jobs.push_back({say(home_words), home, false, true});
  }
  if (data_folder && !in_refused_home(*data_folder)) jobs.push_back({say(data_folder_words), *data_folder, true});
  for (const auto& other : others) {
    if (in_refused_home(other.folder)) continue;
    jobs.push_back({chinese ? other.what_zh : other.what, other.folder, false, false, other.own_when_shared,
                    other.variable});
  }
  // First every folder is looked at, with nothing changed, and every fault
  // said at once; the data folder is read through then. Then what is missing
  // where others may make names is made and looked at again by descriptor; a
  // folder that was there is the one its descriptor holds. The data folder is
  // walked again only to make private what the read found not yet private
  // (one found only now is read through first).
  std::vector<Found> found(jobs.size());
  for (const Pass pass : {Pass::look, Pass::make}) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto& job = jobs[i];
      const bool walked_again = pass == Pass::look || (!job.home && !found[i].folder);
      if (walked_again) {
        found[i] = walk_to(job.folder, pass, job.data);
        if (own_folder_instead(job, found[i])) found[i] = walk_to(job.folder, pass, false);
      } else if (!job.data || !found[i].folder) {
        continue;
      }
      std::optional<Refusal> refusal = std::move(found[i].refused);
      if (!refusal && job.data && found[i].folder) {
        refusal = claim_data_folder(found[i].folder, job.folder, pass == Pass::make, job.to_make_private);
      }
      if (!refusal) continue;
      refusal->kind = job.kind;
      refusal->folder = job.folder;
      refusals.push_back(std::move(*refusal));
    }
    if (!refusals.empty()) return std::unexpected(line_of(refusals));
  }
  // The libraries and the children write where the check looked, also those
  // that would go by the user database's home instead of HOME.
  for (const auto& job : jobs) {
    if (!job.variable.empty()) ::setenv(job.variable.c_str(), job.folder.c_str(), 1);
  }
  return {};
}

}  // namespace zorv::platform
