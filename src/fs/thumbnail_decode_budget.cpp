#include "fs/thumbnail_decode_budget.h"


#include <algorithm>
#include <thread>

#include "core/blocking_pool.h"
#include "platform/usable_cores.h"

namespace tx::fs {
namespace {

constexpr std::uint64_t kThumbnailDecodeBytes = 192ULL * 1024 * 1024;

}  // namespace

DecodeBudget::DecodeBudget(std::uint64_t bytes, unsigned decodes) : bytes_(bytes), decodes_(std::max(1u, decodes)) {}

DecodeBudget::Lease::Lease(Lease&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.budget_ = nullptr;
}

DecodeBudget::Lease::~Lease() {
  if (budget_ != nullptr) budget_->release(bytes_);
}

DecodeBudget::Lease DecodeBudget::acquire(std::uint64_t bytes) {
  return acquire(bytes, core::BlockingPool::running_order().value_or(core::BlockingPool::next_order()));
}

DecodeBudget::Lease DecodeBudget::acquire(std::uint64_t bytes, std::uint64_t order) {
  std::unique_lock lock(mutex_);
  const std::pair<std::uint64_t, std::uint64_t> place{order, next_ticket_++};
  // One with a smaller order than those waiting goes to the front; the one
  // it displaced waits on, as it only goes once it is at the front again.
  waiting_.insert(place);
  changed_.wait(lock, [&] {
    return *waiting_.begin() == place && running_ < decodes_ && (running_ == 0 || held_ + bytes <= bytes_);
  });
  waiting_.erase(waiting_.begin());
  ++running_;
  held_ += bytes;
  high_water_ = std::max(high_water_, held_);
  most_running_ = std::max(most_running_, running_);
  // The next in line may fit beside this one.
  changed_.notify_all();
  return Lease(this, bytes);
}

void DecodeBudget::release(std::uint64_t bytes) {
  {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
    --running_;
  }
  changed_.notify_all();
}

std::uint64_t DecodeBudget::high_water() const {
  const std::lock_guard lock(mutex_);
  return high_water_;
}

unsigned DecodeBudget::most_running() const {
  const std::lock_guard lock(mutex_);
  return most_running_;
}

std::uint64_t DecodeBudget::waiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_.size();
}

DecodeBudget& thumbnail_decode_budget() {
  static DecodeBudget budget(kThumbnailDecodeBytes, platform::usable_cores());
  return budget;
}

Result<void> BudgetedDecode::admit(std::uint64_t decoding_bytes, const platform::PictureHeader& result) {
  // Never two leases on one thread: the first goes back before the next.
  lease_.reset();
  // The fitted picture, the row sums made on the way and the JPEG written.
  const std::uint64_t fitted = std::uint64_t{box_width_} * box_height_ * 3;
  const std::uint64_t sums = (std::uint64_t{std::max(result.width, box_width_)} + result.width) * 16;
  lease_.emplace(budget_.acquire(decoding_bytes + 2 * fitted + sums));
  return {};
}

}  // namespace tx::fs
