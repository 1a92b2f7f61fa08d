// The words of a refused start's line about the user's folders, in English
// and Chinese, and how names from the disk and the user database are shown
// in it: as they are when they are printable UTF-8, else as a shell word
// $'...' with what is no mark to be read and bytes that are not UTF-8
// escaped.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace zorv::platform::folders {

// The language of the line being made, set by each public call.
extern thread_local bool chinese;

struct Speaking {
  Speaking();
};

struct Words {
  const char* en;
  const char* zh;
};

// `words` in the line's language, each "{N}" the Nth of `parts` (the two
// languages put them in different orders).
std::string say(const Words& words, std::initializer_list<std::string_view> parts = {});
std::string colon();
std::string semicolon();

inline constexpr Words belongs_words{"{0} belongs to {1}, not to {2}, who runs the program",
                               "{0} 属于{1}，而不是运行本程序的{2}"};
inline constexpr Words start_as_words{"start the program as {0}", "请以{0} 的身份启动本程序"};
inline constexpr Words have_root_words{"have root give it back to {0}", "请让 root 把它归还给{0}"};
inline constexpr Words link_out_words{"{0} is a link out of the home to {1}, a folder of {2}: remove the link or point it at "
                               "a folder of {3}'s own",
                               "{0} 是指向主目录之外的链接，指向{2} 的文件夹 {1}：请删除该链接，或让它指向{3} 自己的文件夹"};
inline constexpr Words link_out_own_words{"{0} is a link out of the home to {1}: have root give back to {2} what in it "
                                   "belongs to another user",
                                   "{0} 是指向主目录之外 {1} 的链接：请让 root 把其中属于其他用户的条目归还给{2}"};
inline constexpr Words other_file_system_words{
    "{0} is on another file system than the home (a mount), which the command does not reach: have root give back to "
    "{1} what in it is {1}'s own, or unmount it",
    "{0} 位于主目录之外的另一个文件系统上（挂载点），命令无法处理：请让 root 把其中属于{1} 的条目归还给{1}，或将其卸载"};
inline constexpr Words renamed_words{"{0} is in {1}, where another user may rename it away and put a folder of their own in "
                              "its place; use a folder that no other user may write to",
                              "{0} 位于 {1} 中，其他用户可以把它移走并换上自己的文件夹；请使用其他用户无法写入的文件夹"};
inline constexpr Words renamed_behind_link_words{
    "{0}, where {1} leads, is in {2}, where another user may rename it away and put a folder of their own in its "
    "place; use a folder that no other user may write to",
    "{1} 指向的 {0} 位于 {2} 中，其他用户可以把它移走并换上自己的文件夹；请使用其他用户无法写入的文件夹"};
inline constexpr Words more_entry_words{"; 1 more entry in it belongs to another user",
                                        "；其中另有 1 个条目属于其他用户"};
inline constexpr Words more_entries_words{"; {0} more entries in it belong to other users",
                                          "；其中另有 {0} 个条目属于其他用户"};
inline constexpr Words hard_link_words{"{0} is a file of {1} with {2} links, which may also lie outside the folder: it is "
                                "removed, never given",
                                "{0} 是{1} 的文件，有 {2} 个链接，同一文件也可能位于该文件夹之外：应删除它，而不是归还"};
inline constexpr Words odd_entry_words{"{0} is a {1} of {2}, not a file, folder or link: it is removed, never given",
                                "{0} 是{2} 的{1}，不是文件、文件夹或链接：应删除它，而不是归还"};
inline constexpr Words pipe_words{"pipe", "管道"};
inline constexpr Words socket_words{"socket", "套接字"};
inline constexpr Words device_words{"device", "设备文件"};
inline constexpr Words link_of_words{"a link of {0}, not of {1}, who runs the program", "{0} 的链接，而不是运行本程序的{1} 的"};
inline constexpr Words link_in_words{"a link in {0}, a folder that others may write to",
                              "位于其他用户可写入的文件夹 {0} 中的链接"};
inline constexpr Words link_to_words{"a link to {0}", "指向 {0} 的链接"};
inline constexpr Words link_to_theirs_words{"a link to {0}, a folder of {1}, not of {2}, who runs the program",
                                     "指向{1} 的文件夹 {0} 的链接，而不是运行本程序的{2} 的"};
inline constexpr Words repoint_words{"remove the link or point it at a folder of {0}'s own",
                              "请删除该链接，或让它指向{0} 自己的文件夹"};
inline constexpr Words changed_words{"it changed while it was looked at; start the program again",
                              "检查期间它发生了变化；请重新启动本程序"};
inline constexpr Words private_failed_words{"cannot make it private: {0}", "无法设为私有：{0}"};
inline constexpr Words give_it_words{"to give it back, run as root:", "要归还它，请以 root 身份运行："};
inline constexpr Words give_them_words{"to give them back, run as root:", "要归还它们，请以 root 身份运行："};
inline constexpr Words remove_it_words{"to remove it, run as root:", "要删除它，请以 root 身份运行："};
inline constexpr Words remove_them_words{"to remove them, run as root:", "要删除它们，请以 root 身份运行："};
inline constexpr Words remove_and_give_words{"to remove what is never given and give back the rest, run as root:",
                                      "要删除不能归还的条目并归还其余条目，请以 root 身份运行："};
inline constexpr Words user_words{"user {0}", "用户 {0}"};
inline constexpr Words data_folder_words{"data folder", "数据文件夹"};
inline constexpr Words home_words{"HOME", "主目录 HOME"};
// HOME, as the start needs it: each after home_words (and HOME's value).
inline constexpr Words home_unset_words{"is not set", "未设置"};
inline constexpr Words home_empty_words{"is empty", "为空"};
inline constexpr Words home_relative_words{"{0} is not an absolute path", "{0} 不是绝对路径"};
inline constexpr Words home_missing_words{"{0} does not exist", "{0} 不存在"};
inline constexpr Words home_not_folder_words{"{0} is not a folder", "{0} 不是文件夹"};
inline constexpr Words set_home_words{"set HOME to a folder of {0}'s own", "请把 HOME 设为{0} 自己的文件夹"};
inline constexpr Words set_home_to_words{"set HOME to {1}, the home of {0} in the user database, or another folder of "
                                         "{0}'s own",
                                         "请把 HOME 设为用户数据库中{0} 的主目录 {1}，或{0} 自己的其他文件夹"};

// Whether `s` holds only printable UTF-8: no character of Unicode's
// categories Cc, Cf, Zl or Zp (controls, format characters such as those of
// bidirectional text and the zero-width ones, line and paragraph separators).
bool printable(std::string_view s);
// A name from the disk or the user database as the line shows it.
std::string shown(std::string_view name);
std::string shown(const std::string& name);
std::string shown(const std::filesystem::path& path);
// A word for a POSIX shell that names `word` exactly.
std::string shell_word(std::string_view word);

}  // namespace zorv::platform::folders
