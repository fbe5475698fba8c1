// The one error type of the codec: its message is the complete text the
// interface receives (position suffix included when read from text).
#pragma once

#include <string>

#include "base/text_error.h"

namespace tx::json {

class Error : public TextError {
 public:
  explicit Error(const std::string& message) : TextError(message) {}
};

}  // namespace tx::json
