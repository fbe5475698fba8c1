// The registry's small types: its clock, an operation's phase, the close
// states, the answers a prompt takes, and the refusals with their texts.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "json/enum.h"
#include "operations/guarded.h"

namespace tx::operations {

using PromptWaitLock = std::unique_lock<RankedMutex<LockRank::SlotChoice>>;

// A monotonic clock that keeps counting while the system sleeps
// (CLOCK_BOOTTIME): ages of admissions and heartbeats include a suspend, as
// the watchdog's resume detection needs.
//
// As a type it is a standard clock (`Clock::now()` is the system's reading).
// The registry reads time and sleeps its polling steps through an instance,
// so a test hands the registry a clock of its own and moves it by hand.
class Clock {
 public:
  using rep = std::int64_t;
  using period = std::nano;
  using duration = std::chrono::duration<rep, period>;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  virtual time_point read() const { return now(); }
  // One polling step of a wait (the pause point's).
  virtual void sleep_for(duration step) const;
  // One polling step of a prompt's wait: ends early when `signal` wakes it.
  // The lock is given up while it waits.
  virtual void wait_for(std::condition_variable_any& signal, PromptWaitLock& lock,
                        duration step) const;
};

// Values in declaration order; the throttle stores the number.
enum class OperationPhase : std::uint8_t { Preparing, Executing, Finalizing, Terminal };

std::string_view operation_phase_name(OperationPhase phase);

// Where the application stands in closing, stored as one byte.
enum class AppCloseState : std::uint8_t { Open = 0, Closing = 1, CloseCommitted = 2, SessionEnded = 3 };

enum class PromptChoice : std::uint8_t {
  Retry,
  Replace,
  ReplaceAll,
  DeletePermanently,
  Skip,
  SkipAll,
  Abort,
};

inline constexpr std::array<std::string_view, 7> kPromptChoiceWords = {
    "retry", "replace", "replace_all", "delete_permanently", "skip", "skip_all", "abort"};

std::string_view prompt_choice_word(PromptChoice choice);
// Exactly one of the seven words (case-sensitive, untrimmed), else
// "Unknown prompt choice: {word}".
Result<PromptChoice> parse_prompt_choice(std::string_view word);

// A prompt's answer; the generation is there when the prompt was tied to the
// renderer, and is the one in force when it was raised.
struct PromptAnswer {
  PromptChoice choice = PromptChoice::Abort;
  std::optional<std::uint64_t> renderer_generation;
  friend bool operator==(const PromptAnswer&, const PromptAnswer&) = default;
};

enum class OperationAdmissionError : std::uint8_t {
  RendererRecovery,
  AppClosing,
  UpdateInstalling,
  RegistryUnavailable,
};

std::string_view describe_admission_refusal(OperationAdmissionError error);

enum class OperationPromptError : std::uint8_t {
  RendererInterrupted,
  RegistryUnavailable,
  PromptUnavailable,
};

std::string_view describe_prompt_error(OperationPromptError error);
Error prompt_error(OperationPromptError error);

// Fixed texts of registration and of the close and update questions.
inline constexpr std::string_view kUpdateRegistryUnavailable = "UPDATE_REGISTRY_UNAVAILABLE";
inline constexpr std::string_view kUpdateOperationsActive = "UPDATE_OPERATIONS_ACTIVE";
inline constexpr std::string_view kApplicationClosing = "Application is closing";
inline constexpr std::string_view kQueuedOperationCancelled = "Queued operation was cancelled";
inline constexpr std::string_view kCompositeCancelled = "Composite operation was cancelled";
inline constexpr std::string_view kCompositeChildRunning = "Composite child is already running";
inline constexpr std::string_view kQueuedNotAdmitted =
    "Queued operation has not been admitted or was cancelled";
inline constexpr std::string_view kQueuedAlreadyRunning = "Queued operation is already running";
inline constexpr std::string_view kCloseOperationsActive = "CLOSE_OPERATIONS_ACTIVE";
inline constexpr std::string_view kQueueClosing = "Queue is closing";

// Fixed texts of the queue's refusals.
inline constexpr std::string_view kApplicationClosingOrUpdating = "Application is closing or updating";
inline constexpr std::string_view kOperationIdActive = "Operation identifier is already active";
inline constexpr std::string_view kInvalidOrDuplicateQueueOperation =
    "Invalid or duplicate queue operation";
inline constexpr std::string_view kQueuedAdmissionInvalid =
    "Queued operation admission is no longer valid";
inline constexpr std::string_view kInvalidChildId = "Invalid child operation identifier";
inline constexpr std::string_view kCompositeNoLongerActive =
    "Composite operation was cancelled or is no longer active";
inline constexpr std::string_view kChildStillActive = "Child operation is still active";
inline constexpr std::string_view kQueuedNoLongerActive = "Queued operation is no longer active";
inline constexpr std::string_view kOperationStillActive = "Operation is still active";
inline constexpr std::string_view kCompositeHasActiveChild =
    "Composite operation still has an active child";

}  // namespace tx::operations

template <>
struct tx::json::EnumTraits<tx::operations::OperationPhase> {
  static constexpr std::array names{std::string_view{"preparing"}, std::string_view{"executing"},
                                    std::string_view{"finalizing"}, std::string_view{"terminal"}};
};
