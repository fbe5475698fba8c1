/*
 * Turns callbacks about single items into counters, progress events and a map of failures, all
 * kept in the shared ShellProgressState. A callback before a copy or move names the item and sizes
 * its file, update_progress converts work units into bytes, and the callback after it either
 * counts the item as done or files its failure. Callbacks that can answer Abort check for
 * cancellation first. Events go out through send_progress after the current item's lock has been
 * released.
 */
#include "fileops/shell_progress_sink.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "fileops/path_parts.h"
#include "fileops/shell_error_text.h"
#include "operations/operation_events.h"

namespace tx::fileops {
namespace {

constexpr auto kFinishWaitStep = std::chrono::milliseconds(100);

std::string copy_current_item(ShellProgressState& state) {
  std::lock_guard lock(state.current_item_lock);
  return state.current_item;
}

// Files done are shown on top of files_base: a base of 3 with 2 done shows 5. The counters are
// loaded one by one, so an event is not a snapshot taken at a single moment.
void send_progress(ShellProgressState& state, const std::string& current) {
  operations::emit_operation_file_progress(
      state.app, state.op_id, state.operation, current,
      {state.files_base.load() + state.files_done.load(), state.files_total.load(),
       state.bytes_copied.load(), state.bytes_total.load()},
      state.current_file_bytes_copied.load(), state.current_file_bytes_total.load());
}

// The size of the regular file a path leads to (links followed), else 0.
std::uint64_t regular_file_size(const std::optional<std::string>& path) {
  struct stat info {};
  // A missing path, a failed stat and a folder all give 0, which the byte progress below takes as
  // having no file bytes to show.
  if (!path || ::stat(path->c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

// The item becomes the current one, with its size when it is a file.
std::string set_progress_item_from_shell_item(ShellProgressState& state, const ShellItem& item) {
  {
    std::lock_guard lock(state.current_item_lock);
    state.current_item = item.display_name;
  }
  state.current_file_bytes_total.store(regular_file_size(item.path));
  state.current_file_bytes_copied.store(0);
  return item.display_name;
}

// Must build the same key as record_item_failure, or a later success would not find the failure it
// has to erase.
std::string item_key(const ShellItem& item) { return item.path.value_or(item.display_name); }

}  // namespace

ShellItem shell_item_of_path(const std::string& path) { return {path, item_name_of(path)}; }

std::string ItemResult::describe() const {
  return text.empty() ? describe_shell_error_code(code) : text;
}

ItemResult item_result_of(const Error& error) {
  // Tested before the errno, so an item in use gets the sharing code whatever errno came with it.
  if (error.kind() == ErrorKind::InUse) return {code_value(ShellErrorCode::SharingViolation), {}};
  if (error.os_code() != 0) {
    if (const auto code = shell_error_code_of_errno(error.os_code())) return {code_value(*code), {}};
  }
  return {kUnspecifiedFailure, describe_item_error(error)};
}

void FinishRecord::finish(std::uint32_t result) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    result_ = result;
  }
  // The flag was set under the mutex, so a waiter either sees it before sleeping or is woken here.
  finished_signal_.notify_all();
}

std::uint32_t FinishRecord::wait_for_result() {
  // The flag is tested before each wait: a result reported earlier returns at once, and a spurious
  // wake-up or a timeout just waits again.
  std::unique_lock lock(mutex_);
  while (!finished_) finished_signal_.wait_for(lock, kFinishWaitStep);
  return result_;
}

std::vector<SinkFailure> ShellProgressState::take_item_failures() {
  std::map<std::string, SinkFailure> taken;
  {
    std::lock_guard lock(failures_lock);
    // The swap empties the shared map quickly, so the list is built without the lock. A second
    // call returns only failures recorded since.
    taken.swap(failures);
  }
  std::vector<SinkFailure> list;
  list.reserve(taken.size());
  for (auto& [key, failure] : taken) list.push_back(std::move(failure));
  return list;
}

void set_progress_current_item(ShellProgressState& state, const std::string& name) {
  // A local copy lets the event be sent after the lock is released; an empty name picks up
  // whatever item is current.
  std::string current = name;
  {
    std::lock_guard lock(state.current_item_lock);
    if (name.empty()) {
      current = state.current_item;
    } else {
      state.current_item = name;
    }
  }
  send_progress(state, current);
}

std::uint64_t saturating_scale(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t product = 0;
  // With 1000, 50 and 200 the result is 250. An overflowing product is held at the maximum before
  // dividing, so the result is then too small rather than wrapped. The divisor must not be zero;
  // update_progress rules that out first.
  if (__builtin_mul_overflow(a, b, &product)) product = UINT64_MAX;
  return product / c;
}

void ShellProgressSink::post_rename_item() {
  state_.files_done.fetch_add(1);
  set_progress_current_item(state_, {});
}

SinkAnswer ShellProgressSink::pre_transfer_item(const ShellItem* item) {
  if (state_.control.cancelled().load()) return SinkAnswer::Abort;
  // The inner call stores the name and resets the file counters before the outer one sends, so the
  // first event for an item already has its own size and zero bytes copied.
  if (item) set_progress_current_item(state_, set_progress_item_from_shell_item(state_, *item));
  return SinkAnswer::Continue;
}

// A delete has no file bytes to complete; a copy or move makes its file whole.
void ShellProgressSink::post_item(const ShellItem* item, const ItemResult& result,
                                  bool completes_file_bytes) {
  // A failed item is not added to files_done, and its byte counters stay where they stopped.
  if (result.failed()) {
    record_item_failure(item, result);
    return;
  }
  // An item that failed earlier and now succeeds under the same key leaves no failure behind.
  clear_item_failure(item);
  state_.files_done.fetch_add(1);
  if (const std::uint64_t total = state_.current_file_bytes_total.load();
      completes_file_bytes && total != 0) {
    state_.current_file_bytes_copied.store(total);
  }
  set_progress_current_item(state_, {});
}

SinkAnswer ShellProgressSink::pre_delete_item(const ShellItem* item) {
  if (state_.control.cancelled().load()) return SinkAnswer::Abort;
  // While a folder is deleted its name stays the current item.
  if (item && copy_current_item(state_).empty()) {
    set_progress_current_item(state_, item->display_name);
  }
  return SinkAnswer::Continue;
}

void ShellProgressSink::post_new_item(const ItemResult& result) {
  // Without an item, the failure is filed under the current item's name and carries no path.
  if (result.failed()) record_item_failure(nullptr, result);
}

SinkAnswer ShellProgressSink::update_progress(std::uint64_t work_total, std::uint64_t work_so_far) {
  if (state_.control.cancelled().load()) return SinkAnswer::Abort;
  // Cancellation is read again because it may have arrived during the pause call.
  if (operations::emit_operation_paused_ack(state_.control, state_.app, state_.op_id) ||
      state_.control.cancelled().load()) {
    return SinkAnswer::Abort;
  }
  const std::uint64_t base = state_.bytes_base.load();
  // No total means no ratio to apply, and the scaling below would divide by zero.
  if (work_total == 0) {
    state_.bytes_copied.store(base);
  } else {
    const std::uint64_t total = state_.bytes_total.load();
    // The run's share is limited to what is left of the operation. With base 600, total 1000 and
    // item_bytes 500 the span is 400; work of 50 out of 200 adds 100, so 700 bytes are shown. A
    // base at or past the total gives a span of 0.
    const std::uint64_t span =
        std::min(state_.item_bytes.load(), total > base ? total - base : std::uint64_t{0});
    const std::uint64_t share = saturating_scale(span, work_so_far, work_total);
    // The limit matters when the work so far exceeds its reported total.
    state_.bytes_copied.store(base + std::min(share, span));
    if (const std::uint64_t file_total = state_.current_file_bytes_total.load(); file_total != 0) {
      state_.current_file_bytes_copied.store(
          std::min(file_total, saturating_scale(work_so_far, file_total, work_total)));
    }
  }
  send_progress(state_, copy_current_item(state_));
  return SinkAnswer::Continue;
}

// The current item's lock is held across the record, so a failure is filed
// under the name that was current when it happened.
void ShellProgressSink::record_item_failure(const ShellItem* item, const ItemResult& result) {
  std::lock_guard current_lock(state_.current_item_lock);
  const std::string display = item ? item->display_name : state_.current_item;
  std::optional<std::string> path = item ? item->path : std::nullopt;
  // The key is copied from the path before the next statement moves the path away.
  std::string key = path.value_or(display);
  SinkFailure failure{FailureText::of_item(display, result.describe()), std::move(path)};
  std::lock_guard failures_lock(state_.failures_lock);
  // A second failure under the same key replaces the first.
  state_.failures.insert_or_assign(std::move(key), std::move(failure));
}

void ShellProgressSink::clear_item_failure(const ShellItem* item) {
  if (!item) return;
  std::lock_guard lock(state_.failures_lock);
  state_.failures.erase(item_key(*item));
}

}  // namespace tx::fileops
