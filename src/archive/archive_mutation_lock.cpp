#include "archive/archive_mutation_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <optional>
#include <unordered_map>
#include <vector>

#include "archive/archive_publication.h"
#include "core/app.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"
#include "platform/stale_files.h"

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

// The longest number a pid or a counter is written with, so that the
// shortened name part is the same for every writer and a later run finds
// the files of a dead one.
constexpr std::size_t kLongestPid = 10;
constexpr std::size_t kLongestCounter = 20;

std::string final_name_of(const stdfs::path& final_path) {
  std::string name = final_path.filename().string();
  if (name.empty() || !json::is_valid_utf8(name)) name = "archive.zip";
  return name;
}

// The name cut at a character boundary to leave room for the tag and the
// longest tail of the kind, and tagged with the whole name's hash, so that
// two long names in one folder keep apart.
std::string shortened_name_part(std::string_view name, std::string_view kind) {
  const std::size_t tail = std::string_view(".tx-").size() + kind.size() + 2 + kLongestPid + kLongestCounter;
  const std::size_t room = NAME_MAX - 1 - tail - 9;
  std::size_t cut = std::min(room, name.size());
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}~{:08x}", name.substr(0, cut), platform::name_tag(name));
}

stdfs::path staged_name_beside(const stdfs::path& final_path, std::string_view kind, std::uint64_t number) {
  const std::string name = final_name_of(final_path);
  std::string staged = fmt::format(".{}.tx-{}-{}-{}", name, kind, ::getpid(), number);
  if (staged.size() > NAME_MAX)
    staged = fmt::format(".{}.tx-{}-{}-{}", shortened_name_part(name, kind), kind, ::getpid(), number);
  // The folder is kept byte for byte: the staged file must land beside the
  // final path, whatever its folder's name holds.
  return final_path.parent_path() / staged;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether the process named in a staged file's name still runs. A writer
// makes its file before it can lock it, so a sweep must not judge the files
// of a running process by their lock alone; a reused pid only keeps a stale
// file until that process ends.
bool writer_runs(std::string_view pid_text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (error != std::errc() || pid <= 0) return false;
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// Whether `candidate` is ".{part}.tx-{kind}-{pid}-{n}" of a writer that no
// longer runs, for the given part
// or, without one, for any.
bool names_staged_file(std::string_view candidate, std::optional<std::string_view> part, std::string_view kind) {
  const std::string marker = fmt::format(".tx-{}-", kind);
  const std::size_t at = candidate.rfind(marker);
  if (at == std::string_view::npos || at < 2 || !candidate.starts_with('.')) return false;
  if (part && candidate.substr(1, at - 1) != *part) return false;
  const std::string_view numbers = candidate.substr(at + marker.size());
  const std::size_t dash = numbers.find('-');
  return dash != std::string_view::npos && all_digits(numbers.substr(0, dash)) &&
         all_digits(numbers.substr(dash + 1)) && !writer_runs(numbers.substr(0, dash));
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

namespace {

void remove_stale_staged_files_in(int folder_fd, const stdfs::path& final_path,
                                  std::span<const std::string_view> kinds) {
  const std::string name = final_name_of(final_path);
  std::vector<std::string> shortened;
  for (const std::string_view kind : kinds) shortened.push_back(shortened_name_part(name, kind));
  platform::remove_unheld_files_in(folder_fd, [&](std::string_view candidate) {
    for (std::size_t at = 0; at < kinds.size(); ++at) {
      if (names_staged_file(candidate, name, kinds[at]) || names_staged_file(candidate, shortened[at], kinds[at]))
        return true;
    }
    return false;
  });
}

}  // namespace

void remove_stale_staged_files_in(int folder_fd, const stdfs::path& final_path, std::string_view kind) {
  remove_stale_staged_files_in(folder_fd, final_path, std::span(&kind, 1));
}

void remove_stale_staged_files_of_kind_in(int folder_fd, std::string_view kind) {
  platform::remove_unheld_files_in(folder_fd, [&](std::string_view candidate) {
    return names_staged_file(candidate, std::nullopt, kind);
  });
}

void remove_stale_staged_files(const stdfs::path& final_path, std::span<const std::string_view> kinds) {
  const stdfs::path folder = final_path.parent_path().empty() ? stdfs::path(".") : final_path.parent_path();
  const platform::FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.valid()) remove_stale_staged_files_in(handle.get(), final_path, kinds);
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
