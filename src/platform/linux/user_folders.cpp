#include "platform/user_folders.hpp"


#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/user_folders_advice.hpp"
#include "platform/linux/user_folders_entries.hpp"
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

std::expected<void, std::string> claim_user_folders(const std::optional<fs::path>& data_folder,
                                                    const std::vector<FolderToWrite>& others) {
  const Speaking speaking;
  struct Job {
    std::string kind;
    fs::path folder;
    bool data = false;
    bool home = false;  // only looked at
    std::string variable = {};
  };
  std::vector<Job> jobs;
  // Run as root with a user's HOME, the start is that user's.
  if (const char* home = std::getenv("HOME"); ::geteuid() == 0 && home != nullptr && *home != '\0') {
    jobs.push_back({say(home_words), home, false, true});
  }
  if (data_folder) jobs.push_back({say(data_folder_words), *data_folder, true});
  for (const auto& other : others) {
    jobs.push_back({chinese ? other.what_zh : other.what, other.folder, false, false, other.variable});
  }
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
  // The libraries and the children write where the check looked, also those
  // that would go by the user database's home instead of HOME.
  for (const auto& job : jobs) {
    if (!job.variable.empty()) ::setenv(job.variable.c_str(), job.folder.c_str(), 1);
  }
  return {};
}

}  // namespace zorv::platform
