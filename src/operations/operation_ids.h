// Operation ids for commands whose interface passed none: a kind prefix and
// the milliseconds since 1970 ("device-copy-1767225600000"). Two operations
// started in one millisecond would share an id, and with it one control
// record, so a number is never handed out twice: each is the current
// millisecond or one past the last, whichever is larger.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace tx::operations {

class OperationIdMaker {
 public:
  std::string make(std::string_view prefix);
  // With the wall-clock reading given (tests).
  std::string make(std::string_view prefix, std::uint64_t now_ms);

 private:
  std::atomic<std::uint64_t> last_{0};
};

}  // namespace tx::operations
