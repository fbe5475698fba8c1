// The standard user folders offered as shortcuts (`get_system_folders`).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace tx::records {

struct SystemFolder {
  std::string id;
  std::string name;
  std::string path;
  std::string icon;
  friend bool operator==(const SystemFolder&, const SystemFolder&) = default;
};

struct StandardFolder {
  std::string_view id;
  std::string_view name;
  std::string_view icon;
};

// The folders in the order the reply lists them.
inline constexpr std::array<StandardFolder, 6> kStandardFolders = {{
    {"desktop", "Desktop", "desktop"},
    {"documents", "Documents", "documents"},
    {"downloads", "Downloads", "downloads"},
    {"pictures", "Pictures", "pictures"},
    {"music", "Music", "music"},
    {"videos", "Videos", "videos"},
}};

// Where the system keeps the folder with this id, or none when it cannot say.
using FolderLocator = std::function<std::optional<std::string>(std::string_view id)>;

// One entry per standard folder that `locate` finds, in table order; a folder
// it cannot find is left out without an error.
std::vector<SystemFolder> list_system_folders(const FolderLocator& locate);

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::SystemFolder> {
  using R = tx::records::SystemFolder;
  static constexpr std::string_view name = "SystemFolder";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("path", &R::path),
      required("icon", &R::icon),
  };
};
