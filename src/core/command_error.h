// A command body's failure: the text is exactly what the interface receives.
#pragma once

#include <string>

#include "base/text_error.h"

namespace tx {

class CommandError : public TextError {
 public:
  explicit CommandError(const std::string& text) : TextError(text) {}
};

}  // namespace tx
