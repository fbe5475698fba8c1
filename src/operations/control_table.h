// The control table: one `OperationControl` per registered operation id,
// through which the interface's cancel and pause reach the workers.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tx::operations {

// The record a command, its workers and the interface commands share. Every
// copy refers to the same flags; a worker keeps its copy and reads the flags
// between items without any registry lock. A composite child shares its
// parent's cancel and pause flags, and with them its stop source.
class OperationControl {
 public:
  // A top-level record: no parent, every flag clear.
  OperationControl();
  // A composite child steered by its parent's cancel and pause.
  static OperationControl child_of(const OperationControl& parent, std::string parent_id);

  const std::optional<std::string>& parent() const { return parent_; }

  std::atomic<bool>& cancelled() const { return steering_->cancelled; }
  std::atomic<bool>& paused() const { return steering_->paused; }
  std::atomic<bool>& mutating() const { return own_->mutating; }
  std::atomic<bool>& awaiting_admission() const { return own_->awaiting_admission; }
  std::atomic<bool>& started() const { return own_->started; }
  std::atomic<bool>& child_prepared() const { return own_->child_prepared; }
  std::atomic<bool>& running() const { return own_->running; }
  // A copy planning reservation that the copy itself has not taken over yet.
  std::atomic<bool>& held_by_preflight() const { return own_->held_by_preflight; }
  // Registered by the page (`register_operation`) and not yet taken over by
  // the command that does the work: only the page that made it holds it.
  std::atomic<bool>& held_by_page() const { return own_->held_by_page; }

  // Blocking work of the operation watches this token (runtime.blocking).
  std::stop_token stop_token() const { return steering_->stop.get_token(); }
  // The cancel as workers see it: the flag set, pause cleared (a paused
  // worker wakes and sees the cancel), and blocking work asked to stop.
  // Stop callbacks run here, so no registry lock may be held.
  void cancel() const;

  // Same flags (and so the same operation, or a child sharing them).
  bool shares_flags_with(const OperationControl& other) const { return own_ == other.own_; }

 private:
  struct Steering {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> paused{false};
    std::stop_source stop;
  };
  struct OwnFlags {
    std::atomic<bool> mutating{false};
    std::atomic<bool> awaiting_admission{false};
    std::atomic<bool> started{false};
    std::atomic<bool> child_prepared{false};
    std::atomic<bool> running{false};
    std::atomic<bool> held_by_preflight{false};
    std::atomic<bool> held_by_page{false};
  };

  std::optional<std::string> parent_;
  std::shared_ptr<Steering> steering_;
  std::shared_ptr<OwnFlags> own_;
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// The table itself; reached only under its lock (OperationRegistry).
struct ControlTable {
  TextMap<OperationControl> records;

  const OperationControl* find(std::string_view id) const;
  // Ids of the records whose parent is `id`.
  std::vector<std::string> children_of(std::string_view id) const;
  bool any_mutating() const;
};

}  // namespace tx::operations
