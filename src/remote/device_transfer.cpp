/*
 * Carries out one copy, move or delete request, source by source, on the calling thread. Each
 * source is bound to a location and handed to an item run, which walks folders itself and leaves
 * single calls to the device provider or the copy engine. When a device folder arrives locally,
 * pool threads read its small files ahead into unnamed files, and the worker names them in listing
 * order or copies them itself. A stop token is polled throughout the walks, while the control's
 * cancelled flag decides how the end is reported.
 */
#include "remote/device_transfer.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/app.h"
#include "core/runtime.h"
#include "fileops/file_data_copy.h"
#include "fileops/item_tree_removal.h"
#include "fileops/path_parts.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/trash.h"
#include "remote/device_binding.h"
#include "remote/device_paths.h"

namespace tx::remote {
namespace {

std::unexpected<Error> cancelled() { return fail(Error::of_kind(ErrorKind::Cancelled)); }

// Small files of one device folder arriving in a local folder cost far more
// in calls than in bytes, and those calls wait on the device and the disk,
// not on each other: a few are read into unnamed files ahead on the
// blocking pool while the worker names them in order. Anything that went
// wrong ahead is dropped without a trace and the worker copies the file
// itself, meeting the same cause. A file no thread has started yet is taken
// back by the worker, so a busy pool never holds the transfer.
constexpr std::size_t kFilesPreparedAhead = 8;
constexpr std::uint64_t kMostPreparedFileBytes = 1ULL << 20;

// The meeting point of one pool job and the worker. The state changes once, from Waiting to
// Preparing (the job won) or TakenBack (the worker won). The mutex guards done and prepared, which
// the job sets together.
struct AheadSlot {
  enum : int { Waiting, Preparing, TakenBack };
  std::atomic<int> state{Waiting};
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::optional<Result<fileops::PreparedFile>> prepared;

  // The worker's claim: true when no thread started it (now or before).
  bool take_back() {
    // A failed exchange writes the state it found into expected, so a repeated call finds
    // TakenBack and still answers true, while Preparing answers false.
    int expected = Waiting;
    return state.compare_exchange_strong(expected, TakenBack) || expected == TakenBack;
  }
  // Call this only after take_back() answered false: a job that lost the claim returns without
  // setting done, and the wait would not end. Once set, done stays set, so a second wait returns
  // at once.
  Result<fileops::PreparedFile>* wait() {
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    return prepared ? &*prepared : nullptr;
  }
};

// Runs on a pool thread. The file gets the target's name only when the worker publishes it, so a
// read that fails or is stopped midway leaves nothing under that name.
Result<fileops::PreparedFile> read_into_unnamed_file(DeviceProvider& provider, const DeviceItem& item,
                                                     const std::string& target, std::stop_token stop) {
  if (stop.stop_requested()) return cancelled();
  auto reader = TX_TRY(provider.open_read(item.uri, stop));
  const fileops::StreamRead read = [&](std::span<std::byte> buffer) { return reader->read(buffer); };
  const fileops::CopyGate gate = [&stop](std::uint64_t) { return stop.stop_requested(); };
  return fileops::prepare_streamed_file(target, 0666, read, gate, item.modified, reader->descriptor());
}

// The read-ahead for one folder's children. Items and folder are held by reference and must
// outlive the object; slots_ runs parallel to items_, with null for folders, large files and items
// not handed out yet.
class PreparedAhead {
 public:
  PreparedAhead(core::App& app, DeviceProvider& provider, std::stop_token stop, const std::vector<DeviceItem>& items,
                const std::string& folder)
      : app_(app), provider_(provider), stop_(std::move(stop)), items_(items), folder_(folder), slots_(items.size()) {}
  // Every slot handed out is settled before the items or the provider go.
  ~PreparedAhead() {
    // A job not yet started is taken back and returns at its claim without touching the provider.
    // A started one is waited for, because it uses the provider by reference.
    for (auto& slot : slots_) {
      if (slot && !slot->take_back()) slot->wait();
    }
  }
  PreparedAhead(const PreparedAhead&) = delete;
  PreparedAhead& operator=(const PreparedAhead&) = delete;

  // Hands out the small files up to `limit`.
  void hand_out(std::size_t limit) {
    // handed_ only grows, so an item is looked at once however often this is called. The limit
    // counts positions, not files: folders and large files inside the window use up their place.
    for (; handed_ < items_.size() && handed_ < limit; ++handed_) {
      const DeviceItem& item = items_[handed_];
      if (item.is_dir || item.size > kMostPreparedFileBytes) continue;
      auto slot = std::make_shared<AheadSlot>();
      slots_[handed_] = slot;
      // The job shares ownership of the slot and holds copies of the item, path and stop token, so
      // it may reach its thread after this object is gone. The provider reference is used only
      // after the claim.
      auto job = [slot, &provider = provider_, item, target = fileops::join_path(folder_, item.name),
                  stop = stop_] {
        int expected = AheadSlot::Waiting;
        if (!slot->state.compare_exchange_strong(expected, AheadSlot::Preparing)) return;
        auto prepared = read_into_unnamed_file(provider, item, target, stop);
        std::lock_guard lock(slot->mutex);
        slot->prepared.emplace(std::move(prepared));
        slot->done = true;
        slot->finished.notify_all();
      };
      app_.runtime().post_blocking(std::move(job));
    }
  }

  // The item's file prepared ahead and now named; false when the worker is
  // to copy it itself.
  bool name_prepared(std::size_t at) {
    // A null slot or a job that no thread has begun sends the worker off to copy at once; only a
    // started read is waited for.
    const auto& slot = slots_[at];
    if (!slot || slot->take_back()) return false;
    Result<fileops::PreparedFile>* prepared = slot->wait();
    if (prepared == nullptr || !*prepared) return false;
    // A failed publish also answers false, so the worker's own copy runs and its error is the one
    // reported.
    return static_cast<bool>(fileops::publish_prepared_file(**prepared, fileops::PublishMode::KeepExisting));
  }

 private:
  core::App& app_;
  DeviceProvider& provider_;
  std::stop_token stop_;
  const std::vector<DeviceItem>& items_;
  const std::string& folder_;
  std::vector<std::shared_ptr<AheadSlot>> slots_;
  std::size_t handed_ = 0;
};

// One item's run: the walks of folders are ours, every single call the
// provider's or the copy engine's.
class ItemRun {
 public:
  ItemRun(core::App& app, DeviceProvider& provider, std::stop_token stop)
      : app_(app), provider_(provider), stop_(std::move(stop)) {}

  Result<void> copy(const BoundLocation& source, const BoundLocation& folder) {
    TX_TRY(refuse_copy_into_itself(source, folder));
    if (folder.on_device)
      return copy_to_device(source.uri, source.is_dir, provider_.child_uri(folder.uri, source.name));
    return copy_to_local(source.uri, source.is_dir, source.modified,
                         fileops::join_path(folder.local_path, source.name));
  }

  // Prefers a move inside the device and otherwise copies, then deletes the source. The delete
  // comes last, after the whole copy succeeded and no stop was requested, so a failed copy leaves
  // the source in place.
  Result<void> move(const BoundLocation& source, const BoundLocation& folder) {
    TX_TRY(refuse_copy_into_itself(source, folder));
    if (source.on_device && folder.on_device) {
      auto moved = provider_.move_within(source.uri, provider_.child_uri(folder.uri, source.name), stop_);
      // Only Unsupported leads on to copy and delete; another error ends the move here.
      if (moved || moved.error().kind() != ErrorKind::Unsupported) return moved;
    }
    TX_TRY(copy(source, folder));
    if (stop_.stop_requested()) return cancelled();
    return remove(source, /*permanent=*/true);
  }

  Result<void> remove(const BoundLocation& source, bool permanent) {
    if (!source.on_device) {
      if (permanent) return fileops::remove_item_tree(source.local_path);
      TX_TRY(platform::move_to_trash(source.local_path));
      return {};
    }
    // A device without a trash fails the item: it is never deleted for
    // good in place of a recycle.
    if (!permanent) return provider_.trash(source.uri, stop_);
    return remove_device_tree(source.uri, source.is_dir);
  }

 private:
  // A folder copied into itself could keep listing what the copy just created. The added slash
  // keeps siblings apart: for source X/a, the folder X/a/b is refused and X/ab is not.
  Result<void> refuse_copy_into_itself(const BoundLocation& source, const BoundLocation& folder) {
    if (!source.is_dir || source.on_device != folder.on_device) return {};
    if (folder.uri == source.uri || folder.uri.starts_with(source.uri + "/"))
      return fail_text(ErrorKind::Invalid, "The destination folder is inside the source folder");
    return {};
  }

  Result<void> copy_to_device(const std::string& from, bool is_dir, const std::string& to) {
    if (stop_.stop_requested()) return cancelled();
    if (!is_dir) return provider_.copy_file(from, to, stop_);
    TX_TRY(provider_.make_folder(to, stop_));
    const auto children = TX_TRY(provider_.list(from, stop_));
    for (const auto& child : children) TX_TRY(copy_to_device(child.uri, child.is_dir, provider_.child_uri(to, child.name)));
    return {};
  }

  Result<void> copy_to_local(const std::string& from, bool is_dir, std::optional<std::int64_t> modified,
                             const std::string& to) {
    if (stop_.stop_requested()) return cancelled();
    // The last component can come from a device's listing. An empty name, "." or ".." would mean
    // the folder itself or its parent instead of a new item.
    if (!platform_name_ok(to)) return fail_text(ErrorKind::Invalid, "Invalid file name");
    if (is_dir) {
      // Made exclusively: an existing folder is never merged into.
      if (::mkdir(to.c_str(), 0777) != 0) return fail_errno(errno, to);
      const auto children = TX_TRY(provider_.list(from, stop_));
      // Declared after children, so it is destroyed first and its jobs are settled while the list
      // still exists.
      PreparedAhead ahead(app_, provider_, stop_, children, to);
      for (std::size_t at = 0; at < children.size(); ++at) {
        // At item 0 the limit is 9, so items 0 to 8 are considered; each later step adds one,
        // keeping eight positions ahead of the current item.
        ahead.hand_out(at + 1 + kFilesPreparedAhead);
        if (stop_.stop_requested()) return cancelled();
        const DeviceItem& child = children[at];
        if (ahead.name_prepared(at)) continue;
        TX_TRY(copy_to_local(child.uri, child.is_dir, child.modified, fileops::join_path(to, child.name)));
      }
      return {};
    }
    auto reader = TX_TRY(provider_.open_read(from, stop_));
    const fileops::StreamRead read = [&](std::span<std::byte> buffer) { return reader->read(buffer); };
    const fileops::CopyGate gate = [this](std::uint64_t) { return stop_.stop_requested(); };
    return fileops::write_streamed_file(to, 0666, read, gate, modified, reader->descriptor());
  }

  static bool platform_name_ok(const std::string& path) {
    const std::string name = fileops::split_folder_and_name(path).name;
    return !name.empty() && name != "." && name != "..";
  }

  // Children go first and the folder itself last, so a stop or an error partway leaves the folder
  // with whatever was not reached.
  Result<void> remove_device_tree(const std::string& uri, bool is_dir) {
    if (stop_.stop_requested()) return cancelled();
    if (is_dir) {
      const auto children = TX_TRY(provider_.list(uri, stop_));
      for (const auto& child : children) TX_TRY(remove_device_tree(child.uri, child.is_dir));
    }
    return provider_.remove(uri, stop_);
  }

  core::App& app_;
  DeviceProvider& provider_;
  std::stop_token stop_;
};

// The failed count includes sources that were not started. With 5 sources and 2 done it reports 2
// processed, 3 failed and partial success, while failed_items names at most the one that ended the
// run.
records::FileOperationOutcome ended_outcome(std::string message, std::uint64_t total, std::uint64_t done,
                                            std::optional<std::string> failed_item, bool user_cancelled) {
  records::FileOperationOutcome outcome;
  outcome.success = false;
  outcome.message = std::move(message);
  outcome.files_processed = done;
  outcome.files_failed = total - done;
  outcome.partial_success = done > 0;
  if (failed_item) outcome.failed_items.push_back(std::move(*failed_item));
  outcome.user_cancelled = user_cancelled;
  return outcome;
}

void write_failure_line(std::string_view operation, std::string_view source, const Error& error) {
  std::string line = fmt::format("Portable device {} failed for {}: {}\n", operation, source,
                                 describe_device_failure(error));
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

Result<records::FileOperationOutcome> run_device_file_operation(core::App& app, DeviceProvider& provider,
                                                                operations::OperationRegistry& registry,
                                                                const operations::OperationControl& control,
                                                                const DeviceTransferRequest& request) {
  const std::string& name = request.operation;
  if (name != "copy" && name != "move" && name != "delete")
    return fail_text(ErrorKind::Invalid, fmt::format("Unsupported device operation: {}", name));
  const bool needs_destination = name != "delete";
  if (needs_destination && !request.destination) return fail_text(ErrorKind::Invalid, "Missing destination");
  // Stays empty for delete, which does not read it. Binding comes before the admission, so a bad
  // destination fails without asking for one and without a phase event.
  std::optional<BoundLocation> folder;
  if (needs_destination)
    folder = TX_TRY(bind_location_for_path(provider, *request.destination, BindRole::DestinationFolder));
  const auto admission = TX_TRY(operations::acquire_operation_admission(registry, request.op_id, name,
                                                                       operations::OperationPhase::Executing));
  operations::emit_operation_phase(app, request.op_id, name, operations::OperationPhase::Executing);
  // A missing value is not equal to false, so both unset and true delete for good.
  const bool recycle = name == "delete" && request.permanent == false;
  const std::uint64_t total = request.sources.size();
  std::uint64_t done = 0;
  for (const std::string& source : request.sources) {
    if (control.cancelled().load()) return ended_outcome("Operation cancelled by user", total, done, std::nullopt, true);
    operations::emit_operation_file_progress(app, request.op_id, name, device_progress_name(source),
                                             {.files_completed = done, .files_total = total}, 0, 0);
    const BoundLocation item = TX_TRY(bind_location_for_path(provider, source, BindRole::Source));
    ItemRun run(app, provider, control.stop_token());
    const Result<void> ran = name == "copy"   ? run.copy(item, *folder)
                             : name == "move" ? run.move(item, *folder)
                                              : run.remove(item, !recycle);
    // Read once, so both branches below judge the same value. When it is set, even an item that
    // ran to its end is not counted as done.
    const bool cancel_flag = control.cancelled().load();
    if (!ran && ran.error().kind() != ErrorKind::Cancelled && !cancel_flag) {
      write_failure_line(name, source, ran.error());
      return ended_outcome("Portable device is no longer available", total, done, source, false);
    }
    // Takes a raised flag, or a Cancelled result without one; the second is reported as not
    // completed, with user_cancelled false.
    if (!ran || cancel_flag) {
      return ended_outcome(cancel_flag ? "Operation cancelled by user" : "Portable device operation did not complete",
                           total, done, source, cancel_flag);
    }
    ++done;
  }
  // Reached only when every source is done, so total is also the number processed. An empty source
  // list succeeds too, with a count of 0.
  records::FileOperationOutcome outcome;
  outcome.success = true;
  outcome.message = fmt::format("{} completed {} item(s)", name, total);
  outcome.files_processed = total;
  return outcome;
}

}  // namespace tx::remote
