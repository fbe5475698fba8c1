#include "copyplan/copy_plan_file_reader.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/os_error.h"

namespace tx::copyplan {

Result<CopyPlanReader> CopyPlanReader::open(const LocalCopyPlan& plan) {
  const auto* disk = std::get_if<OnDiskPlan>(&plan.storage);
  if (disk == nullptr) {
    const auto& entries = std::get<std::vector<CopyPlanEntry>>(plan.storage);
    return CopyPlanReader(&entries, std::nullopt, entries.size());
  }
  const auto manifest = disk->session.manifest();
  platform::FileHandle file(::open(manifest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    const int error = errno;
    return platform::fail_os("Failed to reopen copy plan", error, manifest.string());
  }
  PlanFileInput input(std::move(file));
  TX_TRY(read_plan_magic(input));
  return CopyPlanReader(nullptr, std::move(input), disk->entry_count);
}

Result<std::optional<CopyPlanEntry>> CopyPlanReader::next() {
  const CopyPlanEntry* entry = TX_TRY(advance());
  if (entry == nullptr) return std::nullopt;
  return *entry;
}

Result<const CopyPlanEntry*> CopyPlanReader::advance() {
  if (remaining_ == 0) return nullptr;
  if (entries_ != nullptr) {
    --remaining_;
    return &(*entries_)[next_index_++];
  }
  current_ = TX_TRY(read_plan_entry(*file_));
  --remaining_;
  return &current_;
}

}  // namespace tx::copyplan
