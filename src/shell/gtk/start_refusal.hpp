// What the message window of a start that cannot go on lays out (the window
// itself: show_start_refusal in shell/backend.hpp).
#pragma once

#include <pango/pango.h>

#include <string_view>

namespace zorv::shell {

// The attributes of `command` (UTF-8, the text of the label that shows it)
// in a wrapping label: no line break within a run of characters other than a
// space, so that a long command breaks only between its words, at a space,
// and a person who reads it off the window reads each word whole (a break
// after the hyphen of -inum reads as "- inum"). The text itself is left as it
// is, so that what is copied is the command. The caller unrefs the list.
PangoAttrList* command_attributes(std::string_view command);

}  // namespace zorv::shell
