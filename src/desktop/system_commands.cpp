#include "desktop/system_commands.h"

#include <array>
#include <optional>
#include <string>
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

void handle_get_system_root(core::Call& call) { call.reply(std::string("/")); }

void handle_get_system_folders(core::Call& call) {
  // One read of the user's file serves every folder of the reply.
  const auto dirs = platform::read_user_dirs();
  call.reply(records::list_system_folders([&](std::string_view id) -> std::optional<std::string> {
    for (const auto& [folder_id, key] : kUserDirKeys) {
      if (folder_id != id) continue;
      const auto found = dirs.find(std::string(key));
      if (found != dirs.end()) return found->second;
    }
    return std::nullopt;
  }));
}

}  // namespace tx::desktop
