// The case-insensitive scan of an ASCII text for an ASCII needle, in one
// pass over the bytes: it finds where the needle starts, tells whether the
// bytes it passed were all ASCII (only then does ASCII folding answer what
// Unicode lower-casing would), and looks at the stop flags at short
// intervals.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

namespace tx::fs {

class FoldedNeedleScan {
 public:
  // The stop flags are read at least once every this many bytes: a line
  // holds at least its line feed, so that is at least every 512 lines.
  static constexpr std::size_t kBytesBetweenStopChecks = 512;

  // `lowered`: ASCII only, letters in lower case, not empty.
  explicit FoldedNeedleScan(std::string_view lowered);

  enum class Outcome { Found, NotFound, NotAscii, Stopped };
  struct Result {
    Outcome outcome;
    std::size_t at = 0;  // with Found: where the needle starts
  };

  // Either flag may be null.
  struct StopFlags {
    const std::atomic<bool>* first = nullptr;
    const std::atomic<bool>* second = nullptr;
    bool raised() const {
      return (first != nullptr && first->load(std::memory_order_relaxed)) ||
             (second != nullptr && second->load(std::memory_order_relaxed));
    }
  };

  // The first place from `from` on where the text, its ASCII letters read
  // in lower case, holds the needle. NotFound also says that every byte of
  // the text from `from` on is ASCII; NotAscii that one is not (the scan
  // ends soon after it meets one); Found says nothing about the bytes. The
  // flags are read before the first byte and then at the interval above;
  // once one is set the scan ends with Stopped.
  Result find(std::string_view text, std::size_t from, StopFlags stop) const;

  std::string_view needle() const { return lowered_; }

 private:
  std::string lowered_;
  // The two bytes of the needle that ordinary text holds least often: every
  // place is screened by these before the whole needle is compared.
  std::size_t rare_at_ = 0;
  std::size_t other_at_ = 0;
  // A byte b of the text passes at a screened position when
  // (b | fold) == byte; fold is 0x20 for a letter, so either case passes.
  unsigned char rare_ = 0, rare_fold_ = 0;
  unsigned char other_ = 0, other_fold_ = 0;
};

}  // namespace tx::fs
