// The content test of the native search: whether a file contains (or does
// not contain) a text, a regular expression or a byte pattern, and in which
// line a text was found.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/error.h"
#include "fs/search_criteria.h"
#include "fs/search_folded_scan.h"
#include "fs/search_read_buffer.h"
#include "platform/file_handle.h"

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

// What the opened file itself said when it was opened: a caller that did
// not look at the entry before takes a hit's facts from here.
struct OpenedFileFacts {
  std::uint64_t size = 0;
  struct timespec modified {};
  mode_t mode = 0;
};

// The item `name` of the open folder `dir_fd` (or a path with AT_FDCWD),
// opened for reading when it is a regular file both before and after the
// open; none otherwise. A FIFO would block the open or the read and a
// device could stream for ever, so the open never waits. `regular_file`:
// the caller's own unfollowed look (its metadata or the folder's listing)
// showed a regular file, which spares one metadata read; such an entry is
// not followed should it have become a link since. `facts`, when given,
// receives what the opened file said. `keep_access_time`, when given and
// true, asks that reading leave the file's access time alone; it turns
// false once the system refuses that (not the file's owner), and is not
// asked again.
std::optional<platform::FileHandle> open_regular_file(int dir_fd, const char* name, bool regular_file,
                                                      OpenedFileFacts* facts = nullptr,
                                                      bool* keep_access_time = nullptr);

// Tests files against one search's content criterion, reusing its buffers
// from file to file. Only regular files are read: a FIFO, socket or device
// never matches (nor blocks the search), like a file that cannot be read.
// One matcher serves one thread; the criteria are only read.
class ContentMatcher {
 public:
  // `stop`, when given, ends a test as the search's cancel flag does.
  explicit ContentMatcher(const NativeSearchCriteria& criteria, const std::atomic<bool>* stop = nullptr);
  ~ContentMatcher();
  ContentMatcher(const ContentMatcher&) = delete;
  ContentMatcher& operator=(const ContentMatcher&) = delete;

  // The item `name` of the open folder `dir_fd` (or a path with AT_FDCWD).
  // `regular_file`: as for open_regular_file. `facts`, when given, receives
  // what the file said when it was opened, and is left alone when it was
  // not. Error: "Search cancelled".
  Result<ContentMatch> match(int dir_fd, const char* name, bool is_dir, bool regular_file = false,
                             OpenedFileFacts* facts = nullptr);

  // The test of a regular file already opened by `open_regular_file`, for
  // a search that has a content criterion; the file is closed before its
  // bytes are examined. `size_when_opened`, when known (not 0), lets the
  // read stop once that much is in, without a last read to meet the end.
  // Error: "Search cancelled".
  Result<ContentMatch> match_open(platform::FileHandle file, std::uint64_t size_when_opened = 0);

 private:
  struct Found {
    std::string_view line;
    std::uint64_t number = 0;
  };

  // The first 8 MiB of the file; none when it cannot be read.
  std::optional<std::string_view> read_start(platform::FileHandle file, std::uint64_t size_when_opened);
  bool contains_hex_bytes(std::string_view bytes);
  // Undecided when a byte above ASCII came first.
  struct FoldedLine {
    bool decided = false;
    std::optional<Found> found;
  };

  // `raw_bytes`: the file's bytes as read, which may not be well-formed
  // UTF-8; otherwise a decoded text.
  Result<std::optional<Found>> find_in_text(std::string_view text, bool raw_bytes);
  Result<FoldedLine> find_folded_line(std::string_view text);
  Result<std::optional<Found>> find_plain(std::string_view text);
  Result<std::optional<Found>> find_line_by_line(std::string_view text);
  bool line_matches(std::string_view line);
  bool cancelled() const {
    return criteria_.cancelled() || (stop_ != nullptr && stop_->load(std::memory_order_relaxed));
  }

  const NativeSearchCriteria& criteria_;
  const std::atomic<bool>* stop_;
  // The case-insensitive scan of a plain ASCII needle without line feeds.
  std::optional<FoldedNeedleScan> folded_scan_;
  bool keep_access_time_ = true;
  std::optional<SearchReadBuffer> buffer_;  // touched only as far as files fill it
  std::string scratch_;
  std::string decoded_;
  std::string lowered_;
};

// The test for one item by its path (no buffer reuse).
Result<ContentMatch> match_file_content(const std::string& path, bool is_dir,
                                        const NativeSearchCriteria& criteria);

}  // namespace tx::fs
