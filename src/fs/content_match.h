// The content test of the native search: whether a file contains (or does
// not contain) a text, a regular expression or a byte pattern, and in which
// line a text was found.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/search_criteria.h"

namespace tx::fs {

// Only the start of a file is examined.
inline constexpr std::size_t kContentBytesRead = 8 * 1024 * 1024;
inline constexpr std::size_t kMatchLineCharacters = 120;
inline constexpr std::uint64_t kLinesBetweenCancelChecks = 512;

struct ContentMatch {
  bool matched = false;
  std::optional<std::string> match_line;  // the first 120 characters of the line
  std::optional<std::uint64_t> line_number;
  friend bool operator==(const ContentMatch&, const ContentMatch&) = default;
};

// Whether the span [start, end) of the line (byte positions on character
// boundaries) touches no word character on either side.
bool is_whole_word_match(std::string_view line, std::size_t start, std::size_t end);

// Tests files against one search's content criterion, reusing its buffers
// from file to file. Only regular files are read: a FIFO, socket or device
// never matches (nor blocks the search), like a file that cannot be read.
class ContentMatcher {
 public:
  explicit ContentMatcher(const NativeSearchCriteria& criteria);
  ~ContentMatcher();
  ContentMatcher(const ContentMatcher&) = delete;
  ContentMatcher& operator=(const ContentMatcher&) = delete;

  // The item `name` of the open folder `dir_fd` (or a path with AT_FDCWD).
  // `regular_file`: the caller's own unfollowed metadata showed a regular
  // file, which spares one metadata read. Error: "Search cancelled".
  Result<ContentMatch> match(int dir_fd, const char* name, bool is_dir, bool regular_file = false);

 private:
  struct Found {
    std::string_view line;
    std::uint64_t number = 0;
  };

  // The first 8 MiB of the file; none when it is no regular file or
  // cannot be read.
  std::optional<std::string_view> read_start(int dir_fd, const char* name, bool regular_file);
  bool contains_hex_bytes(std::string_view bytes);
  Result<std::optional<Found>> find_line(std::string_view text);
  Result<std::optional<Found>> find_plain(std::string_view text, std::string_view haystack);
  Result<std::optional<Found>> find_line_by_line(std::string_view text);
  bool line_matches(std::string_view line);
  bool cancelled() const { return criteria_.cancelled(); }

  const NativeSearchCriteria& criteria_;
  std::unique_ptr<char[]> buffer_;  // touched only as far as files fill it
  std::string scratch_;
  std::string decoded_;
  std::string lowered_;
};

// The test for one item by its path (no buffer reuse).
Result<ContentMatch> match_file_content(const std::string& path, bool is_dir,
                                        const NativeSearchCriteria& criteria);

}  // namespace tx::fs
