#include "share/media_answer_budget.h"

#include "share/media_control.h"

namespace tx::share {

namespace {

// Room for 24 answers at their largest at once over all shares: well
// within a host's memory, and more than its blocking pool builds at once.
constexpr std::size_t kProcessAnswers = 24;

}  // namespace

std::optional<AnswerBudget::Claim> AnswerBudget::try_claim(std::size_t bytes) {
  std::size_t used = in_use_.load();
  do {
    if (bytes > limit_ || used > limit_ - bytes) return std::nullopt;
  } while (!in_use_.compare_exchange_weak(used, used + bytes));
  std::size_t high = high_water_.load();
  while (used + bytes > high && !high_water_.compare_exchange_weak(high, used + bytes)) {
  }
  return Claim(this, bytes);
}

std::size_t control_answer_claim() { return 2 * kBrowsePageBytes + 64 * 1024; }

AnswerBudget& process_answer_budget() {
  static AnswerBudget budget(kProcessAnswers * control_answer_claim());
  return budget;
}

}  // namespace tx::share
