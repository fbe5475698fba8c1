// Decoding memory shared by every thumbnail being made. A folder of a
// thousand photos shown at once asks for a thousand thumbnails, and without
// a bound each decode would hold its picture at the same time. Decodes are
// let in in the order their calls arrived (the blocking pool's order; the
// order they ask in elsewhere), so a call that was held up on its way here
// still goes before later ones, while the bytes they hold and the number
// running stay within the budget: no more decodes run than this process has
// processors, since more would only share them and keep the first answer
// waiting. A decode that alone exceeds the bytes still runs, alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"
#include "platform/picture_decoder.h"

namespace tx::fs {

class DecodeBudget {
 public:
  DecodeBudget(std::uint64_t bytes, unsigned decodes);
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Bytes held until the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

   private:
    friend class DecodeBudget;
    Lease(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    DecodeBudget* budget_;
    std::uint64_t bytes_;
  };

  // Waits for its turn and for room; a thread holding a lease must not ask
  // for a second one. The smallest order waiting goes first, equal orders
  // in the order they asked.
  Lease acquire(std::uint64_t bytes, std::uint64_t order);
  // In the order of the pool work this thread runs, else as it asks now.
  Lease acquire(std::uint64_t bytes);

  std::uint64_t bytes() const { return bytes_; }
  unsigned decodes() const { return decodes_; }
  // The most bytes held at once, and the most leases, since the start.
  std::uint64_t high_water() const;
  unsigned most_running() const;
  // Callers waiting now (tests hold a lease and watch others queue).
  std::uint64_t waiting() const;

 private:
  void release(std::uint64_t bytes);

  const std::uint64_t bytes_;
  const unsigned decodes_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t held_ = 0;
  unsigned running_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> waiting_;  // order, ticket
  std::uint64_t high_water_ = 0;
  unsigned most_running_ = 0;
};

// The budget of every thumbnail in the process: 192 MiB, and as many decodes
// as the processors this process may run on.
DecodeBudget& thumbnail_decode_budget();

// One thumbnail's decode through the budget: it asks for what the decoder
// reports plus the fitted picture and its JPEG, and holds the lease until
// this object ends, after the thumbnail is encoded.
class BudgetedDecode final : public platform::DecodeAdmission {
 public:
  BudgetedDecode(DecodeBudget& budget, std::uint32_t box_width, std::uint32_t box_height)
      : budget_(budget), box_width_(box_width), box_height_(box_height) {}
  Result<void> admit(std::uint64_t decoding_bytes, const platform::PictureHeader& result) override;

 private:
  DecodeBudget& budget_;
  std::uint32_t box_width_;
  std::uint32_t box_height_;
  std::optional<DecodeBudget::Lease> lease_;
};

}  // namespace tx::fs
