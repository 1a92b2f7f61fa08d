// The folders of the user the program runs as. A program started as another
// user with the user's environment (root through `sudo -E`) would make the
// user's folders its own and leave the user locked out of them; the program
// therefore writes only where the user it runs as may call the folder its own,
// and refuses the start, saying whose a folder is and what to do, when it
// would write anywhere else.
//
// A refusal is one line in the interface language (platform::prefers_chinese).
// Every name in it that comes from the disk or the user database is shown as
// it is when it holds only printable UTF-8, else as a shell word $'...' with
// every character that is no mark to be read (controls, format characters
// such as those of bidirectional text and the zero-width ones, line and
// paragraph separators) and bytes that are not UTF-8 escaped. Where a command
// run as root puts things right, the line ends with the words that say so, a
// line break and the command: one `find` from the home, on the home's file
// system and without following a link, that finds each folder to walk by its
// owner and inode and, walking it, gives back each entry found taken, itself
// (never what a link names), only where it has not changed since the check
// began (and removes those never given), so that what the user renames,
// links or moves into the home before root runs it changes nothing else; it
// reads alike in every POSIX shell and fits on a terminal's line. A caller
// printing the line on one line prints a space for the break.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorv::platform {

// A folder the program, its libraries or its children write in, with the
// words a refusal names it by.
struct FolderToWrite {
  std::string what;     // "adb's folder"
  std::string what_zh;  // "adb 的文件夹"
  std::filesystem::path folder;
  // Where `folder` itself is shared by everyone (as /tmp is), the fixed names
  // that libraries write in it (the graphics library's shader cache,
  // fontconfig's cache) are anyone's to make first. Given a name, the program
  // writes in a folder of its own of that name in it instead, walked to as
  // any other: made 0700 during the check where it is missing, refused as a
  // data folder is where it is another user's.
  std::string own_when_shared = {};  // "com.zorv.assistant.cache"
  // Once nothing is refused, this variable names the folder that was checked
  // (the program's own in it, as above), for the libraries and the children:
  // also for those that would take the user database's home instead of HOME.
  std::string variable = {};  // "XDG_CACHE_HOME"
};

// Whether the program may write in `folder`, walked one name at a time by
// descriptor, through links, `..` taken after a link as the system takes it:
// - the folder, or the nearest existing folder above it when it is missing
//   (where it would be made), belongs to the user the program runs as, or is
//   shared by everyone with its sticky bit (as /tmp is), which makes it no
//   one's;
// - no one else may put another folder in the place of any name on the way:
//   each folder that holds one is the user's or root's, and others may not
//   write to it, or it has its sticky bit and the name is the user's or
//   root's (a group that is the user's private group, which no other user has
//   as member or primary group, is not others; an access ACL that lets another
//   user or group write makes the folder one that others may write to);
// - run as root, no folder on the way belongs to another user: a start
//   through `sudo -E` with a user's HOME is that user's, never root's.
// Nothing is created or changed. The error is one line (see above) naming the
// folder, its owner and what to do; it does not name `folder` itself.
std::expected<void, std::string> check_folder_to_write(const std::filesystem::path& folder);

// Makes an existing data `folder` and everything in it the user's own: the
// folder and every folder in it 0700, every other entry without group or
// other access. The walk goes by descriptor, at most 32 levels down, and
// never follows a link in it (a link stays as it is, and so does what it
// names). A missing folder is left missing. A folder of this user's that
// others may write to (one made under the umask 002 of per-user groups) is
// made 0700 like the rest.
//
// `folder` itself may be a link of the user's own, in a folder of the user's
// that no other user may write to, to a real folder of the user's own (a data
// folder moved to a bigger disk): that folder is the one made private.
//
// Refused, with nothing changed, when `folder` is not a real folder of this
// user (another user's; a link that is not as above; a file), or when it holds
// an entry of another user: the records in it may be the only copy of a
// phone's values, so nothing there is touched, and the error names the entry,
// its owner and the command that gives back every such entry (one with more
// than one link, whose file may lie outside the folder, and one that is no
// file, folder or link are removed by it instead). The error is one line.
std::expected<void, std::string> make_folder_private(const std::filesystem::path& folder);

// Everything the start needs of the user's folders, before anything else is
// made: HOME must be set to an absolute path that names an existing folder,
// the user's own when the program runs as a user other than root (else the
// line says what to set it to: the user's home in the user database, where
// that is a folder of the user's own), and what lies in a HOME so refused is
// not looked at; run as root, HOME must not be another user's; the data
// folder and every other folder must pass check_folder_to_write, and nothing
// in an existing data folder may be another user's. Every fault found is
// named in the one line, with the one command that gives back all that was
// taken. Only then is anything changed: a folder missing where others may
// make names (a folder shared by everyone) is made there, 0700, and what was
// found or made is checked again by descriptor, so that a folder someone else
// puts in its place meanwhile is never used; the data folder is made private.
// A missing folder where only the user may make names is left to the first
// writer, as no one else can make it first. Last, each folder's variable is
// set to it (see FolderToWrite).
std::expected<void, std::string> claim_user_folders(const std::optional<std::filesystem::path>& data_folder,
                                                    const std::vector<FolderToWrite>& others);

}  // namespace zorv::platform
