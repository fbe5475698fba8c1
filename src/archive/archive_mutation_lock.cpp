#include "archive/archive_mutation_lock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <unordered_map>

#include "archive/archive_publication.h"
#include "core/app.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

std::atomic<std::uint64_t> edit_sequence{0};
std::atomic<std::uint64_t> job_staging_sequence{0};

struct LockRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<ArchiveMutationLock>> locks;
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

stdfs::path staged_name_beside(const stdfs::path& final_path, std::string_view kind, std::uint64_t number) {
  std::string name = final_path.filename().string();
  if (name.empty() || !json::is_valid_utf8(name)) name = "archive.zip";
  // The folder is kept byte for byte: the staged file must land beside the
  // final path, whatever its folder's name holds.
  return final_path.parent_path() / fmt::format(".{}.tx-{}-{}-{}", name, kind, ::getpid(), number);
}

operations::OperationPhase phase_of_mode(int mode) {
  return mode == kAdmitFinishing ? operations::OperationPhase::Finalizing : operations::OperationPhase::Executing;
}

}  // namespace

ArchiveMutationLock::Hold::~Hold() {
  if (owner_ != nullptr && held_.owns_lock() && std::uncaught_exceptions() > exceptions_)
    owner_->poisoned_.store(true, std::memory_order_release);
}

Result<ArchiveMutationLock::Hold> ArchiveMutationLock::lock() {
  std::unique_lock held(mutex_);
  if (poisoned()) return fail_text(ErrorKind::Other, std::string(kMutationLockPoisoned));
  return Hold(*this, std::move(held));
}

std::string archive_lock_key(const stdfs::path& archive) {
  std::error_code error;
  stdfs::path resolved = stdfs::canonical(archive, error);
  return error ? archive.string() : resolved.string();
}

std::shared_ptr<ArchiveMutationLock> archive_mutation_lock(const stdfs::path& archive) {
  // Resolved before the registry is locked: the lookup touches the disk.
  std::string key = archive_lock_key(archive);
  auto& registry = lock_registry();
  std::lock_guard guard(registry.mutex);
  auto& slot = registry.locks[std::move(key)];
  if (!slot) slot = std::make_shared<ArchiveMutationLock>();
  return slot;
}

std::uint64_t next_archive_edit_sequence() { return edit_sequence.fetch_add(1, std::memory_order_relaxed); }

stdfs::path staged_edit_archive_path(const stdfs::path& archive, std::string_view kind) {
  return staged_name_beside(archive, kind, next_archive_edit_sequence());
}

stdfs::path staged_archive_path(const stdfs::path& final_path, std::string_view kind) {
  return staged_name_beside(final_path, kind, job_staging_sequence.fetch_add(1, std::memory_order_relaxed));
}

Result<std::optional<operations::OperationAdmission>> admit_archive_edit_step(
    core::App& app, const std::optional<std::string>& op_id, std::string_view kind, int mode) {
  if (!op_id) return std::nullopt;
  auto* registry = app.states().find<operations::OperationRegistry>();
  if (registry == nullptr) return std::nullopt;
  return TX_TRY(operations::acquire_operation_admission(*registry, *op_id, kind, phase_of_mode(mode)));
}

Result<void> commit_staged_archive(core::App& app, const std::optional<std::string>& op_id, std::string_view kind,
                                   const stdfs::path& staged, const stdfs::path& archive,
                                   const IdentifiedDigest* original) {
  auto admission = TX_TRY(admit_archive_edit_step(app, op_id, kind, kAdmitFinishing));
  return publish_staged_archive(app, staged, archive, /*overwrite=*/true, original);
}

}  // namespace tx::archive
