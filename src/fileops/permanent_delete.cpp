#include "fileops/permanent_delete.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <vector>

#include "fileops/copy_plan.h"
#include "fileops/in_use_probe.h"
#include "fileops/item_failures.h"
#include "fileops/locking_processes.h"
#include "fileops/operation_summary.h"
#include "fileops/path_parts.h"
#include "fileops/permanent_delete_fast_files.h"
#include "fileops/permanent_delete_list.h"
#include "fileops/shell_error_text.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"
#include "platform/file_handle.h"

namespace tx::fileops {
namespace {

using records::FileOperationOutcome;

constexpr std::string_view kDeleteOperation = "delete";
constexpr std::string_view kTypeChanged = "Item type changed during permanent delete";
constexpr std::string_view kInUse = "Item is in use by another program";

bool is_not_empty(const Error& error) {
  return error.os_code() == ENOTEMPTY || error.os_code() == EEXIST;
}

// The reason a failed item shows, after its path.
std::string failure_reason(const Error& error) {
  if (error.kind() == ErrorKind::InUse || error.os_code() == ETXTBSY) return std::string(kInUse);
  if (is_not_empty(error)) return "Directory is not empty";
  if (error.os_code() == EACCES || error.os_code() == EPERM) return "Access denied";
  if (error.os_code() != 0) return describe_os_error(error.os_code());
  return error.text();
}

// A regular file another process holds open for writing, or locks, is in
// use: removing its name would pull it from under that program.
Result<void> refuse_if_held(int folder, const std::string& name) {
  const platform::FileHandle file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    // A lease of someone else's refuses a non-blocking open.
    if (errno == EWOULDBLOCK) return fail(Error::of_kind(ErrorKind::InUse));
    return {};
  }
  // Nearly every file is open nowhere else: one lease proves it, and it
  // ends with the descriptor. The probes answer only where the kernel
  // refuses the lease.
  if (hold_off_writers_of_sole_open_file(file.get())) return {};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return {};
  if (is_opened_file_held_by_another_process(file.get(), info))
    return fail(Error::of_kind(ErrorKind::InUse));
  return {};
}

// A file listed as a regular one is tried with one lease before anything
// else: the kernel grants it only on a regular file that no other
// descriptor has open, so a granted lease answers both the type check and
// the in-use check. The name is opened without following a link, as the
// type check reads it. The lease ends with the descriptor, before the
// removal: a file removed while this process still has it open is put on
// the file system's list of orphans and taken off it again at the close,
// two more journal updates per file.
bool is_unshared_regular_file(int folder, const std::string& name) {
  const platform::FileHandle file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file.valid() && is_sole_open_of_regular_file(file.get());
}

enum class ItemEnd : std::uint8_t { Next, Interrupted, Aborted };

class PermanentDeleteRun {
 public:
  explicit PermanentDeleteRun(const PermanentDeleteRequest& request) : request_(request) {}

  Result<FileOperationOutcome> run(std::span<const std::string> sources) {
    std::vector<PermanentDeleteList> lists;
    lists.reserve(sources.size());
    std::vector<PermanentDeleteList>* walked = request_.walked;
    if (walked != nullptr && walked->size() != sources.size()) walked = nullptr;
    for (std::size_t index = 0; index < sources.size(); ++index) {
      auto list = run_delete_preparation_step(
          request_.trace, DeletePreparationStep::PermanentPlan, [&]() -> Result<PermanentDeleteList> {
            if (walked != nullptr) return std::move((*walked)[index]);
            return enumerate_permanent_delete_tree(sources[index], request_.control);
          });
      if (!list) {
        if (is_preparation_cancelled(list.error())) return make_cancelled_result();
        return fail(std::move(list).error());
      }
      lists.push_back(std::move(*list));
    }
    operations::emit_operation_phase(request_.app, request_.op_id, kDeleteOperation,
                                     operations::OperationPhase::Executing);
    for (PermanentDeleteList& list : lists) {
      switch (TX_TRY(delete_source(list))) {
        case ItemEnd::Next:
          break;
        case ItemEnd::Interrupted:
          return ended(true, failed_);
        case ItemEnd::Aborted:
          return ended(true, saturating_add(failed_, 1));
      }
    }
    for (std::string& text : failure_texts(collect_items_still_present(sources)))
      failures_.push_back(std::move(text));
    if (failures_.empty()) {
      return FileOperationOutcome{.success = true,
                                  .message = fmt::format("Deleted {} item(s)", processed_),
                                  .files_processed = processed_};
    }
    return ended(false, std::max<std::uint64_t>(failed_, failures_.size()));
  }

 private:
  Result<ItemEnd> delete_source(PermanentDeleteList& list) {
    DeletionCursor cursor(list);
    std::unordered_set<std::size_t> blocked;
    granted_.clear();
    reported_folder_ = kNoFolder;
    if (const unsigned helpers =
            request_.file_helpers.value_or(FastFileRemoval::helpers_for(list.size()));
        helpers > 0 && list.size() > 1) {
      FastFileRemoval fast(list, request_.registry, request_.op_id, request_.control, helpers);
      fast_ = &fast;
      auto shared = delete_sharing_files(list, cursor, blocked, fast);
      fast_ = nullptr;
      if (!shared) return fail(std::move(shared).error());
      if (*shared != ItemEnd::Next) return *shared;
    }
    while (!list.empty()) {
      if (operations::wait_at_pause_point(request_.control, request_.app, request_.op_id,
                                          request_.registry.clock()))
        return ItemEnd::Interrupted;
      const PermanentDeleteItem item = std::move(list.back());
      list.pop_back();
      if (item.is_dir && !blocked.empty() && blocked.contains(list.size())) {
        failed_ = saturating_add(failed_, 1);
        items_done_ = saturating_add(items_done_, 1);
        report(list, cursor, item);
        continue;
      }
      const ItemEnd end = TX_TRY(delete_item(list, cursor, blocked, item));
      if (end != ItemEnd::Next) return end;
    }
    return ItemEnd::Next;
  }

  // The list in its order, each regular file first offered to the shared
  // removal; ends with the list emptied, or cut back to the items not yet
  // passed when a folder's retry grows it (the loop above goes on alone).
  Result<ItemEnd> delete_sharing_files(PermanentDeleteList& list, DeletionCursor& cursor,
                                       std::unordered_set<std::size_t>& blocked,
                                       FastFileRemoval& fast) {
    for (std::size_t index = list.size(); index-- > 0;) {
      fast_index_ = index;
      if (operations::wait_at_pause_point(request_.control, request_.app, request_.op_id,
                                          request_.registry.clock()))
        return stop_sharing(list, cursor, fast, index, ItemEnd::Interrupted);
      const PermanentDeleteItem& listed = list[index];
      if (listed.is_dir && !blocked.empty() && blocked.contains(index)) {
        failed_ = saturating_add(failed_, 1);
        items_done_ = saturating_add(items_done_, 1);
        report(list, cursor, listed);
        continue;
      }
      if (listed.is_file && fast.settle(index) == FastFileVerdict::Removed) {
        count_removed(list, cursor, listed);
        continue;
      }
      if (request_.control.cancelled().load())
        return stop_sharing(list, cursor, fast, index, ItemEnd::Interrupted);
      const PermanentDeleteItem item = listed;
      const ItemEnd end = TX_TRY(delete_item(list, cursor, blocked, item));
      if (fast_ == nullptr) return ItemEnd::Next;
      if (end != ItemEnd::Next) return stop_sharing(list, cursor, fast, index, end);
    }
    fast.stop();
    list.clear();
    return ItemEnd::Next;
  }

  // The helpers may have removed a few files below the item the delete
  // stopped at: they are gone, and counted as such.
  ItemEnd stop_sharing(const PermanentDeleteList& list, const DeletionCursor& cursor,
                       FastFileRemoval& fast, std::size_t index, ItemEnd end) {
    fast.stop();
    for (std::size_t below = index; below-- > 0;)
      if (fast.verdict(below) == FastFileVerdict::Removed) count_removed(list, cursor, list[below]);
    return end;
  }

  // Before the list grows: the helpers stop, and what the loop has passed goes.
  void end_sharing(PermanentDeleteList& list) {
    if (fast_ == nullptr) return;
    fast_->stop();
    fast_ = nullptr;
    list.resize(fast_index_);
    reported_folder_ = kNoFolder;
  }

  void count_removed(const PermanentDeleteList& list, const DeletionCursor& cursor,
                     const PermanentDeleteItem& item) {
    processed_ = saturating_add(processed_, 1);
    items_done_ = saturating_add(items_done_, 1);
    bytes_done_ = saturating_add(bytes_done_, item.size);
    report(list, cursor, item);
  }

  Result<ItemEnd> delete_item(PermanentDeleteList& list, DeletionCursor& cursor,
                              std::unordered_set<std::size_t>& blocked,
                              const PermanentDeleteItem& item) {
    for (;;) {
      // Held for this attempt alone: a close or an update that began
      // meanwhile ends the delete before the next item.
      auto admission = operations::acquire_operation_admission(
          request_.registry, request_.op_id, kDeleteOperation, operations::OperationPhase::Executing);
      if (!admission) return fail(std::move(admission).error());
      Result<void> attempt = remove_item(cursor, item);
      admission->release();
      if (attempt || attempt.error().kind() == ErrorKind::NotFound) {
        count_removed(list, cursor, item);
        return ItemEnd::Next;
      }
      const std::string path = item_path(list, cursor, item);
      const std::string reason = failure_reason(attempt.error());
      std::string entry = fmt::format("{}: {}", path, reason);
      if (skip_all_) {
        record_failure(list, blocked, item, std::move(entry));
        return ItemEnd::Next;
      }
      switch (ask(path, reason, attempt.error().kind() == ErrorKind::InUse ||
                                    attempt.error().os_code() == ETXTBSY)) {
        case operations::PromptChoice::Retry:
          if (!is_not_empty(attempt.error())) continue;
          end_sharing(list);
          if (auto walked = walk_again(list, cursor, item); !walked) {
            if (is_preparation_cancelled(walked.error())) return ItemEnd::Interrupted;
            return fail(std::move(walked).error());
          }
          skip_all_ = false;
          return ItemEnd::Next;
        case operations::PromptChoice::Skip:
          skip_all_ = false;
          record_failure(list, blocked, item, std::move(entry));
          return ItemEnd::Next;
        case operations::PromptChoice::SkipAll:
          skip_all_ = true;
          record_failure(list, blocked, item, std::move(entry));
          return ItemEnd::Next;
        default:
          failures_.push_back(std::move(entry));
          return ItemEnd::Aborted;
      }
    }
  }

  // One removal: the item as it is now, without following a link, must
  // still be of the kind that was listed.
  Result<void> remove_item(DeletionCursor& cursor, const PermanentDeleteItem& item) {
    const int folder = TX_TRY(cursor.open_folder(item.folder));
    int flags = 0;
    if (!item.is_file || !is_unshared_regular_file(folder, item.name)) {
      struct statx info {};
      if (::statx(folder, item.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &info) != 0)
        return fail_errno(errno);
      const PermanentDeleteKind kind = permanent_delete_kind(
          info, S_ISDIR(info.stx_mode) ? cursor.folder_device() : std::nullopt);
      if (kind != PermanentDeleteKind{item.is_dir, item.is_reparse})
        return fail_text(ErrorKind::Invalid, std::string(kTypeChanged));
      if (S_ISREG(info.stx_mode)) TX_TRY(refuse_if_held(folder, item.name));
      // A mount point is a folder to the system: it is refused as busy.
      if (S_ISDIR(info.stx_mode)) flags = AT_REMOVEDIR;
    }
    if (::unlinkat(folder, item.name.c_str(), flags) == 0) return {};
    if (errno == EACCES && item.folder != kNoFolder && granted_.insert(item.folder).second &&
        grant_owner_write(folder) && ::unlinkat(folder, item.name.c_str(), flags) == 0)
      return {};
    // A folder put in the file's place after its check.
    if (errno == EISDIR && !item.is_dir) return fail_text(ErrorKind::Invalid, std::string(kTypeChanged));
    return fail_errno(errno);
  }

  static bool grant_owner_write(int folder) {
    struct stat info {};
    if (::fstat(folder, &info) != 0) return false;
    if ((info.st_mode & S_IWUSR) != 0) return false;
    return ::fchmod(folder, (info.st_mode & 07777) | S_IWUSR) == 0;
  }

  Result<void> walk_again(PermanentDeleteList& list, DeletionCursor& cursor,
                          const PermanentDeleteItem& item) {
    const int folder = TX_TRY(cursor.open_folder(item.folder));
    return append_permanent_delete_tree(list, item, folder, cursor.folder_path(), request_.control);
  }

  operations::PromptChoice ask(const std::string& path, const std::string& reason, bool in_use) {
    records::OpPromptPayload question{.op_id = request_.op_id,
                                      .operation = std::string(kDeleteOperation),
                                      .item_name = item_name_of(path),
                                      .error = reason,
                                      .choices = {"retry", "skip", "skip_all", "abort"},
                                      .source_path = path};
    if (in_use) {
      question.prompt_kind = "sharing_violation";
      question.reason_code = "sharing_violation";
      question.locking_processes = list_locking_processes(request_.op_id, path);
    }
    auto answer = request_.registry.request_operation_prompt(request_.app, request_.op_id,
                                                             std::move(question), true);
    return answer ? answer->choice : operations::PromptChoice::Abort;
  }

  void record_failure(const PermanentDeleteList& list, std::unordered_set<std::size_t>& blocked,
                      const PermanentDeleteItem& item, std::string entry) {
    failures_.push_back(std::move(entry));
    for (std::size_t folder = item.folder; folder != kNoFolder; folder = list[folder].folder) {
      if (!blocked.insert(folder).second) break;
    }
    failed_ = saturating_add(failed_, 1);
    items_done_ = saturating_add(items_done_, 1);
    bytes_done_ = saturating_add(bytes_done_, item.size);
  }

  // The cursor stands in the item's folder after every attempt that got
  // that far; a blocked folder or a failed step builds the path anew.
  static void write_item_path(std::string& path, const PermanentDeleteList& list,
                              const DeletionCursor& cursor, const PermanentDeleteItem& item) {
    if (item.folder == kNoFolder) {
      path = item.name;
      return;
    }
    if (cursor.folder() == item.folder) {
      path.assign(cursor.folder_path());
    } else {
      path = permanent_delete_path(list, item.folder);
    }
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(item.name);
  }
  static std::string item_path(const PermanentDeleteList& list, const DeletionCursor& cursor,
                               const PermanentDeleteItem& item) {
    std::string path;
    write_item_path(path, list, cursor, item);
    return path;
  }

  // Every item reports, and nearly every report is dropped by the throttle:
  // its path is built in one buffer kept for the run.
  void report(const PermanentDeleteList& list, const DeletionCursor& cursor,
              const PermanentDeleteItem& item) {
    if (item.folder != kNoFolder && cursor.folder() != item.folder) {
      // A file another thread removed: its folder's path is kept for the
      // files after it.
      if (reported_folder_ != item.folder) {
        reported_folder_path_ = permanent_delete_path(list, item.folder);
        if (!reported_folder_path_.empty() && reported_folder_path_.back() != '/')
          reported_folder_path_.push_back('/');
        reported_folder_ = item.folder;
      }
      reported_path_.assign(reported_folder_path_).append(item.name);
    } else {
      write_item_path(reported_path_, list, cursor, item);
    }
    operations::emit_operation_progress(
        request_.app, request_.op_id, kDeleteOperation, reported_path_,
        {items_done_, request_.items_total, bytes_done_, request_.bytes_total});
  }

  FileOperationOutcome ended(bool cancelled, std::uint64_t files_failed) const {
    return {.success = false,
            .message = format_delete_summary("Delete", processed_, failures_),
            .files_processed = processed_,
            .files_failed = files_failed,
            .partial_success = processed_ > 0,
            .failed_items = failures_,
            .user_cancelled = cancelled};
  }

  const PermanentDeleteRequest& request_;
  std::uint64_t processed_ = 0;
  std::uint64_t failed_ = 0;
  std::uint64_t items_done_ = 0;
  std::uint64_t bytes_done_ = 0;
  std::vector<std::string> failures_;
  bool skip_all_ = false;
  // Folders of the current source already given their owner's write permission.
  std::unordered_set<std::size_t> granted_;
  std::string reported_path_;
  std::size_t reported_folder_ = kNoFolder;
  std::string reported_folder_path_;
  // The shared removal of the current source's files while it runs, and the
  // item its loop stands at.
  FastFileRemoval* fast_ = nullptr;
  std::size_t fast_index_ = 0;
};

}  // namespace

Result<FileOperationOutcome> run_permanent_delete(const PermanentDeleteRequest& request,
                                                  std::span<const std::string> sources) {
  PermanentDeleteRun run(request);
  return run.run(sources);
}

std::string format_delete_summary(std::string_view label, std::uint64_t processed,
                                  std::span<const std::string> failures) {
  return summarize_failures(label, {failures.begin(), failures.end()}, processed);
}

FileOperationOutcome make_cancelled_result() {
  return {.success = false, .message = "Operation cancelled by user", .user_cancelled = true};
}

}  // namespace tx::fileops
