// The folders of the user the program runs as. A program started as another
// user with the user's environment (root through `sudo -E`) would make the
// user's folders its own and leave the user locked out of them; the program
// therefore writes only where the user it runs as may call the folder its own,
// and refuses the start, saying whose a folder is and what to do, when it
// would write anywhere else.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace zorv::platform {

// Whether the program may write in `folder`: the folder, or the nearest
// existing folder above it when it is missing (where it would be made),
// belongs to the user the program runs as, or is shared by everyone with its
// sticky bit (as /tmp is), which makes it no one's. Links on the way are
// followed, so a folder kept behind a link of the user's is the folder it
// names. Nothing is created or changed. The error is one line naming the
// folder, its owner and what to do.
std::expected<void, std::string> check_folder_to_write(const std::filesystem::path& folder);

// Makes an existing data `folder` and everything in it the user's own: the
// folder and every folder in it 0700, every other entry without group or
// other access. The walk goes by descriptor, at most 32 levels down, and
// never follows a link in it (a link stays as it is, and so does what it
// names). A missing folder is left missing. A folder of this user's that
// others may write to (one made under the umask 002 of per-user groups) is
// made 0700 like the rest.
//
// `folder` itself may be a link of the user's own, in a folder that only the
// user may write to, to a real folder of the user's own (a data folder moved
// to a bigger disk): that folder is the one made private.
//
// Refused, with nothing changed, when `folder` is not a real folder of this
// user (another user's; a link that is not as above; a file), or when it holds
// an entry of another user: the records in it may be the only copy of a
// phone's values, so nothing there is touched, and the error names the entry,
// its owner and the command that gives it back. The error is one line.
std::expected<void, std::string> make_folder_private(const std::filesystem::path& folder);

}  // namespace zorv::platform
