// The walk to a folder that the program writes in: one name at a time by
// descriptor, following links as the kernel does, judging each name on the
// way by the rules (see check_folder_to_write).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/linux/user_folders_advice.hpp"
#include "platform/linux/user_folders_rules.hpp"

namespace zorv::platform::folders {

enum class Pass {
  look,  // nothing is made or changed
  make,  // a missing folder where others may make names is made
};

struct Found {
  Fd folder;             // an O_PATH descriptor of the folder; none when it is missing
  std::optional<Refusal> refused;
};

// Goes to `given` one name at a time by descriptor, following links as the
// kernel would, and checks each name on the way (see check_folder_to_write).
// `data`: `given` is the data folder, which may itself be a link only as
// make_folder_private says.
Found walk_to(const std::filesystem::path& given, Pass pass, bool data);

}  // namespace zorv::platform::folders
