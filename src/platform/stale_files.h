// Files a writer keeps under a name of its own until it publishes them, and
// the removal of those that writers which no longer run left behind. A live
// writer holds an exclusive flock on its file from the moment it creates it,
// so a file whose lock can be taken has no owner any more.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tx::platform {

// The 32-bit FNV-1a hash of a name: ties a writer's files to their target
// without making their names grow with it.
std::uint32_t name_tag(std::string_view name);

// Removes from the folder every file whose name `is_ours` accepts and that
// no live writer holds: only plain files of this user whose exclusive lock
// can be taken, each removed only while its name still names the file
// looked at. Links, folders, other users' files and held files stay.
void remove_unheld_files_in(int folder_fd, const std::function<bool(std::string_view)>& is_ours);

// Removes `name` from the folder while it still names the file `held_fd`
// is open on; another file that came under the name meanwhile stays. True
// when the name is gone.
bool remove_if_same_file(int folder_fd, const char* name, int held_fd);

}  // namespace tx::platform
