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
  if (now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

PlanSession& PlanSession::operator=(PlanSession&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::exchange(other.folder_, {});
  }
  return *this;
}

void PlanSession::discard() {
  if (folder_.empty()) return;
  ::unlink(manifest().c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

Result<CreatedPlanSession> create_plan_session(const PlansRoot& root, PlanSessionCounter& counter) {
  const platform::FileHandle root_folder = TX_TRY(open_private_plans_root(root));
  for (int attempt = 0; attempt < kSessionNameAttempts; ++attempt) {
    const std::string name = fmt::format("{}{}-{}-{}", kPlanSessionPrefix, ::getpid(),
                                         nanoseconds_since_1970(), counter.take());
    if (::mkdirat(root_folder.get(), name.c_str(), 0700) != 0) {
      const int error = errno;
      if (error == EEXIST) continue;
      return platform::fail_os("Failed to create copy plan session", error,
                               (root.folder / name).string());
    }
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

}  // namespace tx::copyplan
