// The progress sink of one item's run through the item operation engine
// (item_operation_engine.h): the engine calls it before and after every item
// it copies, moves or deletes, with byte progress in between, and the sink
// turns that into the operation's "op-progress" events, keeps a failure per
// item the engine reports failed, stops the engine when the operation is
// cancelled (and holds it while paused) and keeps the run's final result.
// It shows nothing and asks nothing; the runner (shell_file_operation.h)
// reads what it kept once the run has ended.
//
// Threads: the engine calls the sink on the run's thread; cancel and pause
// reach it through the operation's control from other threads. Counters are
// atomics; the current item, the failures and the finish record each have a
// lock of their own, taken in that order and never held while an event is
// sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "fileops/item_failures.h"
#include "operations/control_table.h"

namespace tx::core {
class App;
}

namespace tx::fileops {

// The codes of shell_error_text.h; a code with the high bit set is a failure.
inline constexpr std::uint32_t kOperationAborted = 0x80004004;
inline constexpr std::uint32_t kUnspecifiedFailure = 0x80004005;

constexpr bool is_failure_code(std::uint32_t code) { return (code & 0x80000000U) != 0; }

// An item as the engine names it to the sink.
struct ShellItem {
  std::optional<std::string> path;  // its file-system path, when it has one
  std::string display_name;         // its name as shown
};

// The shell item of a path: the path and its last component as the name.
ShellItem shell_item_of_path(const std::string& path);

// What became of one item: its code, and the text a failure shows when the
// code's own sentence would lose the system's words (an errno without a row
// keeps "{message} (os error {n})").
struct ItemResult {
  std::uint32_t code = 0;
  std::string text;

  static ItemResult done() { return {}; }
  bool failed() const { return is_failure_code(code); }
  std::string describe() const;
};

// The result of a failed file call: the row's code, or an unspecified
// failure carrying the system's text; an item in use as in use.
ItemResult item_result_of(const Error& error);

// A failure the sink kept: its text and the item's path when known.
struct SinkFailure {
  FailureText message;
  std::optional<std::string> path;
};

// What the engine reported at the end of its run.
class FinishRecord {
 public:
  void finish(std::uint32_t result);
  // Waits, in steps of 100 ms, until the run reported its result.
  std::uint32_t wait_for_result();

 private:
  std::mutex mutex_;
  std::condition_variable finished_signal_;
  bool finished_ = false;
  std::uint32_t result_ = 0;
};

struct ShellProgressState {
  ShellProgressState(core::App& app, std::string op_id, std::string operation,
                     operations::OperationControl control)
      : app(app), op_id(std::move(op_id)), operation(std::move(operation)),
        control(std::move(control)) {}

  core::App& app;
  const std::string op_id;
  const std::string operation;
  const operations::OperationControl control;

  std::atomic<std::uint64_t> files_total{1};
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> files_base{0};
  std::atomic<std::uint64_t> bytes_total{0};
  std::atomic<std::uint64_t> bytes_copied{0};
  std::atomic<std::uint64_t> bytes_base{0};
  std::atomic<std::uint64_t> item_bytes{1};
  std::atomic<std::uint64_t> current_file_bytes_total{0};
  std::atomic<std::uint64_t> current_file_bytes_copied{0};

  std::mutex current_item_lock;
  std::string current_item;

  // By item key (the path when known, else the display name), one each.
  std::mutex failures_lock;
  std::map<std::string, SinkFailure> failures;

  FinishRecord finish;

  // The failures in key order, taken out of the map.
  std::vector<SinkFailure> take_item_failures();
};

// Names `name` (a non-empty one replaces the current item) and sends an
// "op-progress" with the state's counters.
void set_progress_current_item(ShellProgressState& state, const std::string& name);

enum class SinkAnswer : std::uint8_t { Continue, Abort };

class ShellProgressSink {
 public:
  explicit ShellProgressSink(ShellProgressState& state) : state_(state) {}

  void start_operations() {}
  void finish_operations(std::uint32_t result) { state_.finish.finish(result); }
  void post_rename_item();
  SinkAnswer pre_move_item(const ShellItem* item) { return pre_transfer_item(item); }
  void post_move_item(const ShellItem* item, const ItemResult& result) { post_item(item, result, true); }
  SinkAnswer pre_copy_item(const ShellItem* item) { return pre_transfer_item(item); }
  void post_copy_item(const ShellItem* item, const ItemResult& result) { post_item(item, result, true); }
  SinkAnswer pre_delete_item(const ShellItem* item);
  void post_delete_item(const ShellItem* item, const ItemResult& result) {
    post_item(item, result, false);
  }
  void post_new_item(const ItemResult& result);
  // Holds the engine while the operation is paused; spreads the work done
  // over this run's share of the operation's bytes.
  SinkAnswer update_progress(std::uint64_t work_total, std::uint64_t work_so_far);

 private:
  SinkAnswer pre_transfer_item(const ShellItem* item);
  void post_item(const ShellItem* item, const ItemResult& result, bool completes_file_bytes);
  // Records a failure of the item, or of the current item when there is none.
  void record_item_failure(const ShellItem* item, const ItemResult& result);
  void clear_item_failure(const ShellItem* item);

  ShellProgressState& state_;
};

// a × b ÷ c with the product held at 2^64 − 1 instead of wrapping.
std::uint64_t saturating_scale(std::uint64_t a, std::uint64_t b, std::uint64_t c);

}  // namespace tx::fileops
