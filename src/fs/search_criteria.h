// A search request prepared once for the walk: patterns compiled, content
// needle and hex bytes made, date bounds parsed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fs/search_records.h"

namespace re2 {
class RE2;
}

namespace tx::core {
class App;
}

namespace tx::fs {

inline constexpr std::uint64_t kSearchResultLimit = 200;
// The operation word of every registry call a search makes.
inline constexpr std::string_view kSearchOperation = "search";

// Where a registered search reports its hits and progress.
struct SearchProgressTarget {
  core::App* app = nullptr;
  std::string op_id;
};

// Read-only for the whole search; patterns are compiled once here.
struct NativeSearchCriteria {
  NativeSearchCriteria();
  ~NativeSearchCriteria();
  NativeSearchCriteria(NativeSearchCriteria&&) noexcept;
  NativeSearchCriteria& operator=(NativeSearchCriteria&&) noexcept;

  std::optional<std::uint64_t> size_from;
  std::optional<std::uint64_t> size_to;
  std::string name_pattern;  // the query lower-cased
  bool name_has_wildcards = false;
  std::unique_ptr<re2::RE2> name_regex;
  std::optional<std::string> content_text;    // trimmed; none when blank
  std::optional<std::string> content_needle;  // lower-cased unless case-sensitive
  std::unique_ptr<re2::RE2> content_regex;
  bool hex_mode = false;
  std::optional<std::vector<std::uint8_t>> hex_bytes;
  bool whole_words = false;
  bool case_sensitive = false;
  bool not_contains = false;
  bool use_utf8 = true;
  bool use_utf16 = false;
  std::optional<std::int64_t> date_from;  // file times, inclusive
  std::optional<std::int64_t> date_to;
  std::uint64_t result_limit = kSearchResultLimit;
  const std::atomic<bool>* cancel_flag = nullptr;
  std::optional<SearchProgressTarget> progress_target;

  bool cancelled() const { return cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed); }
};

// Steps 3 to 10 of preparing a search, in order. Errors: "Invalid Regex:
// {}", "Invalid content Regex: {}" (the regex engine's message), the hex
// pattern's texts. Unreadable dates give no bound.
Result<NativeSearchCriteria> prepare_search_criteria(const SearchRequest& request);

Error search_cancelled();

}  // namespace tx::fs
