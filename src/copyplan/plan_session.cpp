/*
 * Makes, reopens and deletes the private folder of one plan. Creation opens the checked root,
 * makes a uniquely named folder below it and puts the manifest inside, handing both to the caller
 * as owned objects; reopening walks from the root down again with fresh checks. Deletion hangs on
 * the lifetime of the session object, so a creation that fails halfway cleans up by itself.
 */
#include "copyplan/plan_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

constexpr int kSessionNameAttempts = 64;

std::uint64_t nanoseconds_since_1970() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A clock set before 1970 gives 0, since the cast would turn negative seconds into a huge
  // number. The counter still keeps names apart within the process.
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

PlanSession& PlanSession::operator=(PlanSession&& other) noexcept {
  if (this != &other) {
    // The session held so far is deleted first, as overwriting its path would leave its folder
    // behind. `other` ends with an empty path, so its destructor deletes nothing.
    discard();
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

void PlanSession::discard() {
  if (folder_.empty()) return;
  const platform::FileHandle root(
      ::open(folder_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.valid()) {
    const std::string name = folder_.filename();
    const platform::FileHandle own(
        ::openat(root.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The manifest goes first because a folder can be removed only once it is empty.
    if (own.valid()) ::unlinkat(own.get(), kPlanManifestName.data(), 0);
    ::unlinkat(root.get(), name.c_str(), AT_REMOVEDIR);  // a link there is not a folder: kept
  }
  folder_.clear();
}

Result<CreatedPlanSession> create_plan_session(const PlansRoot& root, PlanSessionCounter& counter) {
  const platform::FileHandle root_folder = TX_TRY(open_private_plans_root(root));
  for (int attempt = 0; attempt < kSessionNameAttempts; ++attempt) {
    // Process 4321 with counter 5 gets "tx-plan-v1-4321-{nanoseconds}-5". The sweep reads the
    // process id back from this shape, so the two must change together.
    const std::string name = fmt::format("{}{}-{}-{}", kPlanSessionPrefix, ::getpid(),
                                         nanoseconds_since_1970(), counter.take());
    if (::mkdirat(root_folder.get(), name.c_str(), 0700) != 0) {
      const int error = errno;
      if (error == EEXIST) continue;
      return platform::fail_os("Failed to create copy plan session", error,
                               (root.folder / name).string());
    }
    // Owns the folder from here on, so the early returns below remove it again.
    PlanSession session(root.folder / name);
    platform::FileHandle folder(
        ::openat(root_folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      const int error = errno;
      return platform::fail_os("Failed to create copy plan", error, session.folder().string());
    }
    platform::FileHandle manifest(
        ::openat(folder.get(), kPlanManifestName.data(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!manifest.valid()) {
      const int error = errno;
      return platform::fail_os("Failed to create copy plan", error, session.manifest().string());
    }
    return CreatedPlanSession{std::move(session), std::move(manifest)};
  }
  return fail_text(ErrorKind::Exists, "Failed to allocate a unique copy plan artifact");
}

Result<platform::FileHandle> reopen_plan_manifest(const PlanSession& session) {
  const std::filesystem::path& folder = session.folder();
  const platform::FileHandle root =
      TX_TRY(open_private_folder_at(AT_FDCWD, folder.parent_path(), folder.parent_path()));
  const platform::FileHandle own = TX_TRY(open_private_folder_at(root.get(), folder.filename(), folder));
  constexpr std::string_view kWhat = "Failed to reopen copy plan";
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  platform::FileHandle manifest(::openat(own.get(), kPlanManifestName.data(),
                                         O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  // Filled from the open descriptor, so the type checked belongs to the very file that is
  // returned.
  struct stat info {};
  if (!manifest.valid() || ::fstat(manifest.get(), &info) != 0) {
    const int error = errno;
    return platform::fail_os(kWhat, error, session.manifest().string());
  }
  if (!S_ISREG(info.st_mode)) return fail_text(ErrorKind::Invalid, fmt::format("{}: Not a regular file", kWhat));
  return manifest;
}

}  // namespace tx::copyplan
