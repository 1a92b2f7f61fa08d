// What a refused start tells the user about their folders: each fault found,
// what puts it right, and the one line that says all of them with the one
// command for root that gives back everything taken.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zorv::platform::folders {

struct Foreign;

// One fault found, with what puts it right.
struct Refusal {
  std::string kind;            // "data folder"; empty for a single folder's check
  std::filesystem::path folder;  // the folder it was found for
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
  std::filesystem::path topmost;
  std::string advice;
};


// How `what` (see Remedy), of `owner`, gets back to the user.
Remedy remedy_for(const std::filesystem::path& what, uid_t owner, bool entry, bool through_real_path = false);

// "`what` belongs to user X, not to user Y, ..." with what puts it right.
// `entry`: `what` lies in a folder of the user's own.
Refusal belongs(const std::filesystem::path& what, uid_t owner, bool entry);
// "`what`: the system's error".
Refusal failed(const std::filesystem::path& what, int error);
// The fault of a data folder `folder` that holds entries of other users.
Refusal foreign_refusal(const std::filesystem::path& folder, const Foreign& found);

// The one line of every fault: what each folder has, what to do, and the one
// command that puts right all that a command can, after a line break.
std::string line_of(const std::vector<Refusal>& refusals);

}  // namespace zorv::platform::folders
