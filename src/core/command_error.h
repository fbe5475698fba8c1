// A command body's failure: the text is exactly what the interface receives.
#pragma once

#include <stdexcept>
#include <string>

namespace tx {

class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace tx
