#include "platform/user_folders.hpp"


#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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

namespace {

// A folder that claim_user_folders walks to.
struct Job {
  std::string kind;
  fs::path folder;
  bool data = false;
  bool home = false;  // only looked at
  std::string own_when_shared = {};
  std::string variable = {};
  bool in_own = false;  // `folder` is the program's own in the shared one
};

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
  std::vector<Job> jobs;
  // Run as root with a user's HOME, the start is that user's.
  if (const char* home = std::getenv("HOME"); ::geteuid() == 0 && home != nullptr && *home != '\0') {
    jobs.push_back({say(home_words), home, false, true});
  }
  if (data_folder) jobs.push_back({say(data_folder_words), *data_folder, true});
  for (const auto& other : others) {
    jobs.push_back({chinese ? other.what_zh : other.what, other.folder, false, false, other.own_when_shared,
                    other.variable});
  }
  // First every folder is looked at, with nothing changed, and every fault
  // said at once. Then what is missing where others may make names is made
  // and looked at again by descriptor; a folder that was there is the one its
  // descriptor holds.
  std::vector<Refusal> refusals;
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
        refusal = claim_data_folder(found[i].folder, job.folder, pass == Pass::make);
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
