// An exception whose message is an interface text. `what()` is a C string
// and ends at the first NUL, so a text that quotes the caller's input (a
// name holding "\u0000") would reach the reply cut short; `text()` keeps
// every byte.
#pragma once

#include <stdexcept>
#include <string>

namespace tx {

class TextError : public std::runtime_error {
 public:
  explicit TextError(const std::string& text) : std::runtime_error(text), text_(text) {}
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace tx
