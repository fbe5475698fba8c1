// A Result as one comparable text, so a failing check shows what went wrong.
#pragma once

#include <string>

#include "base/error.h"

namespace tx::test {

// "ok", or the failure's interface text.
template <class T>
std::string result_text(const Result<T>& result) {
  return result ? std::string("ok") : result.error().text();
}

}  // namespace tx::test
