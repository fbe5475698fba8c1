// The one error type of the codec: its message is the complete text the
// interface receives (position suffix included when read from text).
#pragma once

#include <stdexcept>
#include <string>

namespace tx::json {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tx::json
