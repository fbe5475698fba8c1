#include "desktop/system_commands.h"

#include <array>
#include <utility>

#include "platform/user_dirs.h"
#include "records/system_folder_records.h"

namespace tx::desktop {
namespace {

// The standard folder ids and their user-dirs.dirs keys.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kUserDirKeys = {{
    {"desktop", "DESKTOP"},
    {"documents", "DOCUMENTS"},
    {"downloads", "DOWNLOAD"},
    {"pictures", "PICTURES"},
    {"music", "MUSIC"},
    {"videos", "VIDEOS"},
}};

}  // namespace

std::optional<std::string> locate_standard_folder(std::string_view id) {
  for (const auto& [folder_id, key] : kUserDirKeys) {
    if (folder_id == id) return platform::user_dir(key);
  }
  return std::nullopt;
}

void handle_get_system_root(core::Call& call) { call.reply(std::string("/")); }

void handle_get_system_folders(core::Call& call) {
  call.reply(records::list_system_folders(locate_standard_folder));
}

}  // namespace tx::desktop
