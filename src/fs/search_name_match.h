// The name test of the native search.
#pragma once

#include <string>
#include <string_view>

#include "fs/search_criteria.h"

namespace tx::fs {

// Whether the whole name matches the pattern, both lower-cased: "?" is one
// character, "*" any run of characters; compared character by character.
bool matches_wildcard(std::string_view name, std::string_view pattern);

// Tests names against one search's criteria, reusing its buffers.
class SearchNameTest {
 public:
  explicit SearchNameTest(const NativeSearchCriteria& criteria) : criteria_(criteria) {}

  // `name` as the file system stores it (bytes).
  bool matches(std::string_view name);

 private:
  const NativeSearchCriteria& criteria_;
  std::string text_;
  std::string lowered_;
};

}  // namespace tx::fs
