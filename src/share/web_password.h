// The PIN or password of a protected share: hashed once when the share
// starts (Argon2id into a PHC string) and verified at each sign-in, at most
// two verifications of one share at a time.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::share {

// A share's verification limiter. A permit is taken without waiting and
// travels with the verification that holds it; it comes back when that
// verification ends, also when the request that asked has gone.
class VerificationPermits : public std::enable_shared_from_this<VerificationPermits> {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<VerificationPermits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->free_.fetch_add(1);
    }

   private:
    std::shared_ptr<VerificationPermits> owner_;
  };

  explicit VerificationPermits(int count) : free_(count) {}
  std::optional<Permit> try_acquire();
  int available() const { return free_.load(); }

 private:
  std::atomic<int> free_;
};

// Argon2id, version 19, 19,456 KiB, 2 passes, 1 lane, 32-byte output, a
// fresh 16-byte salt: the PHC string, or the failure of the hashing library.
Result<std::string> hash_share_password(std::string_view password);

// True when the password matches the PHC string ("argon2d", "argon2i" or
// "argon2id"; version 16 or 19, 19 when absent; m, t, p defaulting to
// 19456, 2, 1; "keyid" and "data" allowed). Anything that does not parse,
// and a mismatch, give false. The permit goes back when this returns.
bool verify_share_password(std::string hash, std::string password, VerificationPermits::Permit permit);

}  // namespace tx::share
