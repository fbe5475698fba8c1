// Memory set aside for the media server's control answers, per share and
// for the whole process. A control request claims room for the largest
// answer it can make before its action runs and gives it back once the
// answer has been sent or its connection dropped, so answers that peers
// leave unread stay counted; past either bound it is refused at once
// ("Action Failed") rather than building one more answer of megabytes
// beside the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>

namespace tx::share {

class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  class Claim {
   public:
    Claim() = default;
    Claim(AnswerBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    Claim(Claim&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Claim() { release(); }

   private:
    void release() {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->in_use_.fetch_sub(bytes_);
    }
    AnswerBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Room for `bytes` now, or none when that would pass the limit.
  std::optional<Claim> try_claim(std::size_t bytes);
  std::size_t in_use() const { return in_use_.load(); }
  // The most ever claimed at once.
  std::size_t high_water() const { return high_water_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> high_water_{0};
};

// What one control request claims: a Browse page at its bound, its
// envelope, and the copy made while the envelope is written around it.
std::size_t control_answer_claim();

// The bound for all shares of the process together.
AnswerBudget& process_answer_budget();

}  // namespace tx::share
