#include "fileops/item_copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include "fileops/copy_prompts.h"
#include "fileops/file_data_copy.h"
#include "fileops/link_copy.h"
#include "fileops/locking_processes.h"
#include "fileops/path_parts.h"
#include "fileops/source_snapshot.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::fileops {
namespace {

constexpr auto kItemProgressInterval = std::chrono::milliseconds(80);
constexpr std::string_view kDestinationExists = "Destination already exists";
constexpr std::string_view kSameItem = "Source and destination are the same item";
constexpr std::string_view kLinkNotPreserved =
    "Windows did not preserve the symbolic-link type and target";

// Byte progress of one attempt at an item: at most one report every 80 ms
// from the chunks, the first and the last always.
class ItemProgress {
 public:
  ItemProgress(CopyRunState& state, const std::string& source, std::uint64_t size)
      : state_(state),
        name_(item_name_of(source)),
        size_(size),
        bytes_before_(state.bytes_done),
        files_before_(state.files_done) {}

  void report(std::uint64_t item_bytes, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && last_ && now - *last_ < kItemProgressInterval) return;
    last_ = now;
    const std::uint64_t done = saturating_add(bytes_before_, item_bytes);
    operations::emit_operation_file_progress(
        state_.app, state_.op_id, "copy", name_,
        {files_before_, std::max<std::uint64_t>(state_.files_total, 1), done, state_.bytes_total},
        item_bytes, size_);
  }

 private:
  CopyRunState& state_;
  std::string name_;
  std::uint64_t size_;
  std::uint64_t bytes_before_;
  std::uint64_t files_before_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

std::optional<struct stat> own_metadata(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

bool is_source_itself(const std::string& source, const struct stat& existing) {
  const auto own = own_metadata(source);
  return own && own->st_dev == existing.st_dev && own->st_ino == existing.st_ino;
}

// Items of one folder come one after another: the folder made for the
// previous item is not looked at again.
Result<void> prepare_parent_folder(CopyRunState& state, const std::string& destination) {
  const std::string parent = parent_folder(destination).value_or("");
  if (!parent.empty() && parent == state.prepared_folder) return {};
  TX_TRY(create_parent_folders(destination));
  state.prepared_folder = parent;
  return {};
}

ItemAnswer skip_item(CopyRunState& state, const CopyPlanEntry& entry, std::string reason) {
  record_copy_skipped(state, entry.source, std::move(reason), entry.snapshot.size, 1);
  return ItemAnswer::Finished;
}

// Retry goes round the item's loop again; the other answers end the item.
enum class Next : std::uint8_t { Again, Done };

struct Settled {
  Next next = Next::Done;
  ItemAnswer answer = ItemAnswer::Finished;
};

Result<Settled> settle_failure(CopyRunState& state, const CopyPlanEntry& entry, std::string text) {
  switch (TX_TRY(prompt_copy_failure(state, entry.source, text))) {
    case FailureResolution::Retry:
      return Settled{Next::Again};
    case FailureResolution::Skip:
      return Settled{Next::Done, skip_item(state, entry, std::move(text))};
    case FailureResolution::Abort:
      break;
  }
  return Settled{Next::Done, ItemAnswer::Stop};
}

Result<Settled> settle_collision(CopyRunState& state, const CopyPlanEntry& entry, bool& replace) {
  switch (TX_TRY(prompt_copy_collision(state, entry.source, entry.destination))) {
    case CollisionResolution::Replace:
      replace = true;
      return Settled{Next::Again};
    case CollisionResolution::Skip:
      return Settled{Next::Done, skip_item(state, entry, std::string(kDestinationExists))};
    case CollisionResolution::Abort:
      break;
  }
  return Settled{Next::Done, ItemAnswer::Stop};
}

Result<void> copy_item(CopyRunState& state, const CopyPlanEntry& entry, CopyMode mode,
                       bool replace, SourceSeen seen, ItemProgress& progress) {
  const PublishMode publish = replace ? PublishMode::ReplaceExisting : PublishMode::KeepExisting;
  if (mode == CopyMode::LinkItself) {
    TX_TRY(copy_symbolic_link(entry.source, entry.destination, publish));
    if (!TX_TRY(link_copy_matches(entry.source, entry.destination))) {
      return fail_text(ErrorKind::Invalid, std::string(kLinkNotPreserved));
    }
    return {};
  }
  const CopyGate gate = [&](std::uint64_t copied) {
    if (operations::wait_at_pause_point(state.control, state.app, state.op_id,
                                        state.registry.clock())) {
      return true;
    }
    progress.report(copied, false);
    return false;
  };
  // A source just seen as a regular file is checked against its snapshot
  // again on the open file, which costs nothing more and lets the copy hold
  // writers off it.
  if (seen == SourceSeen::RegularFile) {
    return copy_planned_file(entry.source, entry.destination, entry.snapshot, publish, gate,
                             [&state] { return state.control.paused().load(); });
  }
  return copy_regular_file(entry.source, entry.destination, publish, gate, seen);
}

}  // namespace

Result<ItemAnswer> copy_plan_entry(CopyRunState& state, const CopyPlanEntry& entry, CopyMode mode) {
  bool replace = false;
  for (;;) {
    if (state.cancelled()) return ItemAnswer::Stop;

    SourceRecheck recheck = recheck_planned_source(entry.snapshot, entry.source);
    if (recheck.change) {
      const Settled settled = TX_TRY(settle_failure(state, entry, std::move(*recheck.change)));
      if (settled.next == Next::Again) continue;
      return settled.answer;
    }
    // No prompt lies between this look at the source and its copy.
    const SourceSeen seen = recheck.regular_file ? SourceSeen::RegularFile : SourceSeen::NotChecked;

    if (const auto existing = own_metadata(entry.destination)) {
      // The destination may be the source itself, reached through a link or
      // a bind mount: replacing it would copy the item onto itself.
      if (is_source_itself(entry.source, *existing)) {
        const Settled settled = TX_TRY(settle_failure(state, entry, std::string(kSameItem)));
        if (settled.next == Next::Again) continue;
        return settled.answer;
      }
      if (!replace) {
        const Settled settled = TX_TRY(settle_collision(state, entry, replace));
        if (settled.next == Next::Done) return settled.answer;
      }
    }

    // A name that appears from now on is refused by the publishing step
    // (EEXIST) and asked about there.
    if (auto made = prepare_parent_folder(state, entry.destination); !made) {
      replace = false;
      const Settled settled = TX_TRY(settle_failure(state, entry, made.error().text()));
      if (settled.next == Next::Again) continue;
      return settled.answer;
    }

    ItemProgress progress(state, entry.source, entry.snapshot.size);
    progress.report(0, true);
    auto copied = copy_item(state, entry, mode, replace, seen, progress);
    if (copied) {
      progress.report(entry.snapshot.size, true);
      record_copy_completed(state, entry.source, entry.snapshot.size, false);
      return ItemAnswer::Finished;
    }

    state.prepared_folder.clear();  // made again on a retry, should it be gone
    if (state.cancelled()) return ItemAnswer::Stop;
    if (copied.error().os_code() == EEXIST && !replace) {
      const Settled settled = TX_TRY(settle_collision(state, entry, replace));
      if (settled.next == Next::Again) continue;
      return settled.answer;
    }
    replace = false;
    const Settled settled = TX_TRY(settle_failure(
        state, entry, describe_copy_failure(entry.source, entry.destination, copied.error())));
    if (settled.next == Next::Again) continue;
    return settled.answer;
  }
}

Result<ItemAnswer> copy_prepared_entry(CopyRunState& state, const CopyPlanEntry& entry,
                                       PreparedFile& prepared) {
  if (state.cancelled()) {
    prepared.discard();
    return ItemAnswer::Stop;
  }
  // The source is looked at again now, as it is for a file copied here:
  // a change since it was read (while the run waited on a question, say)
  // is asked about as a change.
  const SourceRecheck recheck = recheck_planned_source(entry.snapshot, entry.source);
  if (!recheck.change && recheck.regular_file && prepared.read_from(recheck.device, recheck.inode)) {
    ItemProgress progress(state, entry.source, entry.snapshot.size);
    progress.report(0, true);
    if (operations::wait_at_pause_point(state.control, state.app, state.op_id,
                                        state.registry.clock())) {
      prepared.discard();
      return ItemAnswer::Stop;
    }
    // A name taken since the file was prepared (EEXIST) is asked about below.
    if (publish_prepared_file(prepared, PublishMode::KeepExisting)) {
      progress.report(entry.snapshot.size, true);
      record_copy_completed(state, entry.source, entry.snapshot.size, false);
      return ItemAnswer::Finished;
    }
  }
  prepared.discard();
  return copy_plan_entry(state, entry, CopyMode::FileData);
}

}  // namespace tx::fileops
