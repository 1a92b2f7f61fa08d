// The start's check of the user's folders: the three calls of the header,
// which walk each folder (user_folders_walk), read the data folder through
// (user_folders_entries) and say every fault in one line (user_folders_advice).
#include "platform/user_folders.hpp"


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
  forget_user_database();
  const auto found = walk_to(folder, Pass::look, false);
  if (found.refused) return std::unexpected(line_of({*found.refused}));
  return {};
}

std::expected<void, std::string> make_folder_private(const fs::path& folder) {
  const Speaking speaking;
  forget_user_database();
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

std::expected<void, std::string> claim_user_folders(const std::optional<fs::path>& data_folder,
                                                    const std::vector<FolderToWrite>& others) {
  const Speaking speaking;
  forget_user_database();
  struct Job {
    std::string kind;
    fs::path folder;
    bool data = false;
    bool home = false;  // only looked at
    std::optional<bool> to_make_private = std::nullopt;  // the data folder's, once read through
  };
  std::vector<Job> jobs;
  // Run as root with a user's HOME, the start is that user's.
  if (const char* home = std::getenv("HOME"); ::geteuid() == 0 && home != nullptr && *home != '\0') {
    jobs.push_back({say(home_words), home, false, true});
  }
  if (data_folder) jobs.push_back({say(data_folder_words), *data_folder, true});
  for (const auto& other : others) jobs.push_back({chinese ? other.what_zh : other.what, other.folder});
  // First every folder is looked at, with nothing changed, and every fault
  // said at once; the data folder is read through then. Then what is missing
  // where others may make names is made and looked at again by descriptor; a
  // folder that was there is the one its descriptor holds. The data folder is
  // walked again only to make private what the read found not yet private
  // (one found only now is read through first).
  std::vector<Refusal> refusals;
  std::vector<Found> found(jobs.size());
  for (const Pass pass : {Pass::look, Pass::make}) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      auto& job = jobs[i];
      const bool walked_again = pass == Pass::look || (!job.home && !found[i].folder);
      if (walked_again) {
        found[i] = walk_to(job.folder, pass, job.data);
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
  return {};
}

}  // namespace zorv::platform
