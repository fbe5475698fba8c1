/*
 * Reads the boot-time clock, waits in steps on it, and translates the registry's enums into words
 * and texts. Answer words also go back into their enum, through the same table. The describe
 * functions give a refusal its fixed text, which prompt_error wraps in an Error.
 */
#include "operations/operation_types.h"

#include <fmt/format.h>
#include <time.h>

#include <string>
#include <thread>

namespace tx::operations {

Clock::time_point Clock::now() noexcept {
  timespec reading{};
  clock_gettime(CLOCK_BOOTTIME, &reading);
  // Both parts are summed in the clock's nanosecond duration: 2 s and 500 ns give 2,000,000,500.
  return time_point(std::chrono::seconds(reading.tv_sec) +
                    std::chrono::nanoseconds(reading.tv_nsec));
}

void Clock::sleep_for(duration step) const { std::this_thread::sleep_for(step); }

void Clock::wait_for(std::condition_variable_any& signal, PromptWaitLock& lock,
                     duration step) const {
  // There is no predicate, so a return may mean a signal, a spurious wakeup or the end of the
  // step, and does not prove that an answer came.
  signal.wait_for(lock, step);
}

std::string_view operation_phase_name(OperationPhase phase) { return json::enum_name(phase); }

std::string_view prompt_choice_word(PromptChoice choice) {
  // The enum's value is the index, so the words must keep the order in which the choices are
  // declared.
  return kPromptChoiceWords[static_cast<std::size_t>(choice)];
}

Result<PromptChoice> parse_prompt_choice(std::string_view word) {
  for (std::size_t i = 0; i < kPromptChoiceWords.size(); ++i) {
    // The reverse lookup: "skip" matches at index 4, the value of PromptChoice::Skip.
    if (kPromptChoiceWords[i] == word) return static_cast<PromptChoice>(i);
  }
  return fail_text(ErrorKind::Invalid, fmt::format("Unknown prompt choice: {}", word));
}

std::string_view describe_admission_refusal(OperationAdmissionError error) {
  switch (error) {
    case OperationAdmissionError::RendererRecovery:
      return "Operation cannot begin while renderer recovery is in progress";
    case OperationAdmissionError::AppClosing:
      return "Application is closing";
    case OperationAdmissionError::UpdateInstalling:
      return "Operation cannot begin while an update is installing";
    case OperationAdmissionError::RegistryUnavailable:
      break;
  }
  return "Operation registry is unavailable";
}

std::string_view describe_prompt_error(OperationPromptError error) {
  switch (error) {
    case OperationPromptError::RendererInterrupted:
      return "Renderer recovery interrupted the operation prompt";
    case OperationPromptError::RegistryUnavailable:
      return "Operation registry is unavailable";
    case OperationPromptError::PromptUnavailable:
      break;
  }
  return "Operation prompt is unavailable";
}

Error prompt_error(OperationPromptError error) {
  // Only an interruption by renderer recovery counts as a cancellation.
  const ErrorKind kind =
      error == OperationPromptError::RendererInterrupted ? ErrorKind::Cancelled : ErrorKind::Other;
  return Error::with_text(kind, std::string(describe_prompt_error(error)));
}

}  // namespace tx::operations
