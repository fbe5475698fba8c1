/*
 * Chooses the plans root and opens it under the rule for private folders. Choosing only computes
 * paths; opening first checks the private base, if there is one, then creates what is missing, and
 * last opens the folder and checks it through its descriptor. The caller gets that same descriptor
 * and can reach the sessions relative to it.
 */
#include "copyplan/plans_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/config_dir.h"
#include "platform/durable_write.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kNotPrivateText = "Copy plan directory is not a private local directory";

// errno is taken before the path is copied, which may allocate.
std::unexpected<Error> inspect_failure(const fs::path& folder) {
  const int error = errno;
  return platform::fail_os("Failed to inspect copy plan directory", error, folder.string());
}

// The mask 022 holds the write bits of group and others: mode 0755 passes, 0775 fails on the
// group's bit.
bool is_private_directory(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

Result<void> create_missing_folders(const fs::path& folder) {
  struct stat info {};
  // lstat sees a dangling link as present, so no folder is created through it and the check that
  // follows refuses it.
  if (::lstat(folder.c_str(), &info) == 0) return {};  // whatever it is, it is checked next
  if (auto made = platform::create_directories(folder, 0700); !made)
    return std::unexpected(platform::os_failure("Failed to create copy plan directory", made.error()));
  return {};
}

Result<void> check_private_base(const fs::path& base) {
  TX_TRY(create_missing_folders(base));
  struct stat info {};
  if (::lstat(base.c_str(), &info) != 0)
    return inspect_failure(base);
  if (!is_private_directory(info)) return fail_text(ErrorKind::Denied, std::string(kNotPrivateText));
  return {};
}

}  // namespace

PlansRoot plan_root_folder() {
  // Without a `private_base`, open_private_plans_root skips the check of the base.
  if (auto data = platform::default_user_data_dir()) return {*data / kPlansFolderName, std::nullopt};
  const fs::path base = platform::private_temp_dir();
  return {base / kPlansFolderName, base};
}

Result<platform::FileHandle> open_private_plans_root(const PlansRoot& root) {
  // Comes before the root is created, so that nothing is made inside a base that fails the check.
  if (root.private_base) TX_TRY(check_private_base(*root.private_base));
  TX_TRY(create_missing_folders(root.folder));
  return open_private_folder_at(AT_FDCWD, root.folder, root.folder);
}

Result<platform::FileHandle> open_private_folder_at(int parent, const fs::path& name,
                                                    const fs::path& shown) {
  // Opened without following a link and checked through the descriptor, so
  // the folder checked is the folder that is then used.
  platform::FileHandle folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    // With these flags a link or something other than a folder fails with ELOOP or ENOTDIR, which
    // is told as not private. Other errors go to inspect_failure, which reads errno itself, so no
    // call may come in between.
    if (errno == ELOOP || errno == ENOTDIR)
      return fail_text(ErrorKind::Denied, std::string(kNotPrivateText));
    return inspect_failure(shown);
  }
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return inspect_failure(shown);
  if (!is_private_directory(info)) return fail_text(ErrorKind::Denied, std::string(kNotPrivateText));
  return folder;
}

}  // namespace tx::copyplan
