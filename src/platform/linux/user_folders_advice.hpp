// What a refused start tells the user about their folders: each fault found,
// what puts it right, and the one line that says all of them with the one
// command for root that gives back everything taken.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform::folders {

struct Foreign;

// The folder that root's command walks to give back what the check found
// taken in it: found from the home by its owner and inode, then walked on its
// file system. It gives back the entries of `owners` (and removes, with
// `removes`, those never given) that have not changed since the check began:
// a link or a rename made since moves an entry's change time on, and no user
// can set it back. A folder changed since is not entered, unless it is one of
// `entered`, which the check found on the way to what it gives back.
struct Walk {
  uid_t owner;  // of the folder itself, when it was found
  ino_t inode;  // on the home's file system
  std::vector<uid_t> owners;
  std::vector<ino_t> entered;
  bool removes = false;
  std::size_t given = 0;    // entries found to give back, for the words
  std::size_t removed = 0;  // entries found to remove
};

// One fault found, with what puts it right.
struct Refusal {
  std::string kind;              // "data folder"; empty for a single folder's check
  std::filesystem::path folder;  // the folder it was found for
  bool names_folder = false;     // `said` begins with the folder itself
  std::string said;
  std::string advice;       // what to do where no command does it
  std::vector<Walk> walks;  // what root's command walks
};

// How something of another user's, `what`, on the way to or in a folder that
// the program writes in, gets back to the user: a command names what the
// user's home held and another user took (the topmost such folder on the way
// down from the home), but only where no link stands on that way, since a
// command through a link would give the user what the link leads to. `entry`:
// `what` lies in a folder of the user's own.
struct Remedy {
  bool givable = false;
  bool other_file_system = false;  // not givable: a mount, or another device
  std::filesystem::path topmost;
  struct stat st{};  // the status of `topmost`, when givable
  std::string advice;
};

// The home as the command names it: HOME with every link on the way
// followed, where every name on the way to it is one that only root may
// change (each folder above the home root's and not writable by others, or
// sticky with the name root's), the home a folder of the user's own and its
// name printable. Elsewhere the user could move the home and what the
// command finds from it; no command is offered then.
struct CommandHome {
  std::filesystem::path path;
  dev_t dev;
};
std::optional<CommandHome> command_home();

// The time the check began, as whole seconds of the clock that the file
// systems stamp changes with: set by each public call before it looks at
// anything. Root's command gives back only what has not changed since.
void note_check_began();

// The longest command offered: a terminal's line.
constexpr std::size_t longest_command = 4096;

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
