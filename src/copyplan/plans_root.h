// The plans root: the folder that holds the plan sessions of every process
// of this user. It must be a private local directory (a real folder, not a
// link, owned by this user, writable by nobody else), because plan files
// name every selected item and the copy run trusts what they say.
#pragma once

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "platform/file_handle.h"

namespace tx::copyplan {

inline constexpr std::string_view kPlansFolderName = "operation-plans";

struct PlansRoot {
  std::filesystem::path folder;
  // The private temporary folder, when the root lies in it: its name is
  // predictable in a shared folder, so it is checked as strictly as the root.
  std::optional<std::filesystem::path> private_base;
};

// "operation-plans" in the local application-data folder; when no such
// folder is known, in this user's private temporary folder. Creates nothing.
PlansRoot plan_root_folder();

// Creates what is missing of the root (folders 0700) and opens it, refusing
// anything but a private local directory: "Failed to create copy plan
// directory: {}", "Failed to inspect copy plan directory: {}", "Copy plan
// directory is not a private local directory".
Result<platform::FileHandle> open_private_plans_root(const PlansRoot& root);

// Opens the existing folder `name` relative to the open folder `parent`
// (AT_FDCWD for a path) without following a link, and refuses it unless it
// is a private directory by the rule above; `shown` names it in a text.
// "Failed to inspect copy plan directory: {}", "Copy plan directory is not a
// private local directory".
Result<platform::FileHandle> open_private_folder_at(int parent, const std::filesystem::path& name,
                                                    const std::filesystem::path& shown);

}  // namespace tx::copyplan
