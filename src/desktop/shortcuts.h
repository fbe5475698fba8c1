// Shortcuts on this desktop are symbolic links: every program follows them,
// and nothing in them is parsed or run. Reading also takes the desktop's own
// link entries (a ".desktop" file of Type=Link whose URL is a file:// URL),
// which file managers drop on desktops, so one made elsewhere resolves too.
#pragma once

#include <string>

#include "base/error.h"
#include "records/shortcut_records.h"

namespace tx::desktop {

// Makes `shortcut_path` a link to `target`, stored exactly as given (a
// relative target stays relative to the link's folder). An existing link of
// that name is replaced in one step; an existing file or folder is never
// replaced ("Failed to save shortcut: File exists (os error 17)").
Result<void> create_shortcut(const std::string& target, const std::string& shortcut_path);

// Where the shortcut points, as stored, and whether that is a folder when
// every link on the way is followed (false for a target that is gone).
// "Failed to load shortcut" for anything that is not a shortcut; "Failed to
// get shortcut path" for a link entry without a local target.
Result<records::ShortcutTarget> resolve_shortcut(const std::string& shortcut_path);

}  // namespace tx::desktop
