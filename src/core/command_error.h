// A command body's failure: the text is exactly what the interface receives.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/text_error.h"

namespace tx {

class CommandError : public TextError {
 public:
  explicit CommandError(const std::string& text) : TextError(text) {}
};

// At the command edge: a body's value, or its error's whole text as the
// command's failure.
template <class T>
T value_or_fail(Result<T> result) {
  if (!result) throw CommandError(result.error().text());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
inline void succeeded_or_fail(const Result<void>& result) {
  if (!result) throw CommandError(result.error().text());
}

}  // namespace tx
