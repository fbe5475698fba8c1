#include "fs/content_match.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include "fs/directory_listing.h"
#include "fs/search_lanes.h"
#include "fs/search_text.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/lowercase_text.h"

namespace tx::fs {
namespace {

using lanes::Lanes;

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data());
}

// Calls `step(lanes, offset)` for each whole group of sixteen bytes; the
// number of bytes so covered, the rest being left to the caller.
template <class Step>
std::size_t for_each_lanes(std::string_view bytes, Step&& step) {
  const std::size_t whole = bytes.size() - bytes.size() % sizeof(Lanes);
  for (std::size_t i = 0; i < whole; i += sizeof(Lanes)) step(lanes::load(bytes.data() + i), i);
  return whole;
}

// ASCII letters folded to lower case, every other byte kept.
void fold_ascii(std::string& out, std::string_view in) {
  out.resize(in.size());
  const std::size_t whole = for_each_lanes(in, [&](Lanes bytes, std::size_t at) {
    bytes = lanes::fold(bytes);
    std::memcpy(out.data() + at, &bytes, sizeof(Lanes));
  });
  for (std::size_t i = whole; i < in.size(); ++i) out[i] = lanes::fold_byte(in[i]);
}

std::size_t count_line_feeds(std::string_view bytes) {
  // Byte counters hold up to 255 lanes' worth; callers pass less.
  Lanes feeds{};
  const std::size_t whole = for_each_lanes(bytes, [&](Lanes lanes, std::size_t) {
    feeds -= reinterpret_cast<Lanes>(lanes == static_cast<unsigned char>('\n'));
  });
  std::size_t count = 0;
  for (int i = 0; i < 16; ++i) count += feeds[i];
  return count + static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(whole),
                                                     bytes.end(), '\n'));
}

// The position just after the `count`-th line feed from `from` on, or the
// end of the text when it holds fewer. Whole chunks are counted at once, so
// short lines do not cost a call each.
std::size_t after_line_feeds(std::string_view text, std::size_t from, std::uint64_t count) {
  constexpr std::size_t kChunk = 255 * sizeof(Lanes);
  while (text.size() - from > kChunk) {
    const std::size_t in_chunk = count_line_feeds(text.substr(from, kChunk));
    if (in_chunk >= count) break;
    count -= in_chunk;
    from += kChunk;
  }
  for (; count > 0; --count) {
    const std::size_t feed = text.find('\n', from);
    if (feed == std::string_view::npos) return text.size();
    from = feed + 1;
  }
  return from;
}

std::string first_characters(std::string_view line, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; at < line.size() && taken < count; ++taken) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(line.substr(0, at));
}

// The line that holds byte `at` of the text, without its line ending.
std::string_view line_around(std::string_view text, std::size_t floor, std::size_t at) {
  const void* before = ::memrchr(text.data() + floor, '\n', at - floor);
  const std::size_t start =
      before == nullptr ? floor : static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1;
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) return text.substr(start);
  if (end > start && text[end - 1] == '\r') --end;
  return text.substr(start, end - start);
}

}  // namespace

bool is_whole_word_match(std::string_view line, std::size_t start, std::size_t end) {
  if (start > 0) {
    std::size_t lead = start - 1;
    while (lead > 0 && (static_cast<unsigned char>(line[lead]) & 0xC0) == 0x80) --lead;
    if (is_word_character(decode_character(line, lead).code_point)) return false;
  }
  return end >= line.size() || !is_word_character(decode_character(line, end).code_point);
}

std::optional<platform::FileHandle> open_regular_file(int dir_fd, const char* name, bool regular_file,
                                                      OpenedFileFacts* facts, bool* keep_access_time) {
  struct stat before {};
  if (!regular_file && (::fstatat(dir_fd, name, &before, 0) != 0 || !S_ISREG(before.st_mode))) {
    return std::nullopt;
  }
  // An entry the caller saw as a regular file is not followed should it have
  // become a link since.
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (regular_file ? O_NOFOLLOW : 0);
  platform::FileHandle file;
  if (keep_access_time != nullptr && *keep_access_time) {
    file = platform::FileHandle(::openat(dir_fd, name, flags | O_NOATIME));
    // Only the owner (or a process allowed to act as one) may keep the
    // access time; the caller stops asking once refused.
    if (!file.valid() && errno != EPERM) return std::nullopt;
    if (!file.valid()) *keep_access_time = false;
  }
  if (!file.valid()) file = platform::FileHandle(::openat(dir_fd, name, flags));
  if (!file.valid()) return std::nullopt;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  if (facts != nullptr) {
    *facts = {.size = static_cast<std::uint64_t>(opened.st_size),
              .modified = opened.st_mtim,
              .mode = opened.st_mode};
  }
  return file;
}

ContentMatcher::ContentMatcher(const NativeSearchCriteria& criteria, const std::atomic<bool>* stop)
    : criteria_(criteria), stop_(stop) {
  const auto& needle = criteria_.content_needle;
  if (needle && !needle->empty() && !criteria_.case_sensitive && !criteria_.content_regex && !criteria_.hex_mode &&
      lanes::all_ascii(*needle) && needle->find('\n') == std::string::npos) {
    folded_scan_.emplace(*needle);
  }
}
ContentMatcher::~ContentMatcher() = default;

Result<ContentMatch> ContentMatcher::match(int dir_fd, const char* name, bool is_dir, bool regular_file,
                                           OpenedFileFacts* facts) {
  if (!criteria_.content_text) return ContentMatch{.matched = true};
  if (is_dir) return ContentMatch{};
  if (cancelled()) return fail(search_cancelled());
  OpenedFileFacts opened;
  auto file = open_regular_file(dir_fd, name, regular_file, &opened, &keep_access_time_);
  if (!file) return ContentMatch{};
  if (facts != nullptr) *facts = opened;
  return match_open(std::move(*file), opened.size);
}

Result<ContentMatch> ContentMatcher::match_open(platform::FileHandle file, std::uint64_t size_when_opened) {
  const auto bytes = read_start(std::move(file), size_when_opened);
  if (!bytes) return ContentMatch{};
  if (cancelled()) return fail(search_cancelled());

  bool found = false;
  ContentMatch result;
  if (criteria_.hex_mode) {
    found = contains_hex_bytes(*bytes);
  } else {
    const auto search = [&](std::string_view text, bool raw_bytes) -> Result<void> {
      if (cancelled()) return fail(search_cancelled());
      if (const auto line = TX_TRY(find_in_text(text, raw_bytes))) {
        found = true;
        result.match_line = first_characters(line->line, kMatchLineCharacters);
        result.line_number = line->number;
      }
      return {};
    };
    if (criteria_.use_utf8) TX_TRY(search(*bytes, /*raw_bytes=*/true));
    if (criteria_.use_utf16) {
      const std::span raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      for (const bool little_endian : {true, false}) {
        if (found) break;
        decoded_ = json::decode_utf16_bytes(raw, little_endian);
        TX_TRY(search(decoded_, /*raw_bytes=*/false));
      }
    }
  }
  if (criteria_.not_contains) return ContentMatch{.matched = !found};
  if (!found) return ContentMatch{};
  result.matched = true;
  return result;
}

std::optional<std::string_view> ContentMatcher::read_start(platform::FileHandle file,
                                                           std::uint64_t size_when_opened) {
  if (!buffer_) buffer_.emplace(kContentBytesRead);
  char* const buffer = buffer_->data();
  // A size of 0 is not trusted: files of the kernel's own show 0 and still
  // hold text. Bytes added after the open are not looked at, as they would
  // not be by a read that came a moment sooner.
  const std::size_t wanted = size_when_opened == 0 ? kContentBytesRead
                                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                         size_when_opened, kContentBytesRead));
  std::size_t filled = 0;
  while (filled < wanted) {
    const ssize_t got = ::read(file.get(), buffer + filled, kContentBytesRead - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer, filled);
}

bool ContentMatcher::contains_hex_bytes(std::string_view bytes) {
  const std::string_view pattern(reinterpret_cast<const char*>(criteria_.hex_bytes->data()),
                                 criteria_.hex_bytes->size());
  if (criteria_.case_sensitive) return find_bytes(bytes, pattern, 0) != std::string_view::npos;
  // Folding both sides to lower case lets a letter of the pattern meet
  // either case while every other byte must be equal.
  std::string folded_pattern;
  fold_ascii(folded_pattern, pattern);
  fold_ascii(lowered_, bytes);
  return find_bytes(lowered_, folded_pattern, 0) != std::string_view::npos;
}

Result<std::optional<ContentMatcher::Found>> ContentMatcher::find_in_text(std::string_view text,
                                                                          bool raw_bytes) {
  if (folded_scan_) {
    const FoldedLine scan = TX_TRY(find_folded_line(text));
    if (scan.decided) return scan.found;
    // A byte above ASCII: Unicode lower-casing decides, line by line.
    return find_line_by_line(raw_bytes ? as_text(text, decoded_) : text);
  }
  // ASCII is valid UTF-8 as it stands, and most text files are ASCII.
  const bool ascii = lanes::all_ascii(text);
  if (raw_bytes && !ascii) text = as_text(text, decoded_);
  if (criteria_.content_regex) return find_line_by_line(text);
  if (criteria_.case_sensitive) return find_plain(text);
  // The needle is not plain ASCII or holds a line feed, so a text whose
  // lines lower-case to plain ASCII cannot hold it.
  if (ascii) return std::nullopt;
  return find_line_by_line(text);
}

// Folding the ASCII letters of a text gives what Unicode lower-casing does
// only where the text is ASCII: a place found counts once the text up to the
// end of its line is ASCII, and a text with a byte above ASCII before any
// place is found is left undecided.
Result<ContentMatcher::FoldedLine> ContentMatcher::find_folded_line(std::string_view text) {
  const std::size_t length = folded_scan_->needle().size();
  std::size_t ascii_until = 0;  // the text before this is known to be ASCII
  std::size_t line_floor = 0;   // no line of a later place starts before this
  for (std::size_t from = 0;;) {
    const auto scan = folded_scan_->find(text, from, {criteria_.cancel_flag, stop_});
    switch (scan.outcome) {
      case FoldedNeedleScan::Outcome::Stopped:
        return fail(search_cancelled());
      case FoldedNeedleScan::Outcome::NotAscii:
        return FoldedLine{};
      case FoldedNeedleScan::Outcome::NotFound:
        return FoldedLine{.decided = true};
      case FoldedNeedleScan::Outcome::Found:
        break;
    }
    const std::string_view line = line_around(text, line_floor, scan.at);
    const auto line_start = static_cast<std::size_t>(line.data() - text.data());
    const std::size_t line_end = line_start + line.size();
    if (line_end > ascii_until) {
      if (!lanes::all_ascii(text.substr(ascii_until, line_end - ascii_until))) return FoldedLine{};
      ascii_until = line_end;
    }
    if (!criteria_.whole_words ||
        is_whole_word_match(line, scan.at - line_start, scan.at - line_start + length)) {
      const auto feeds = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
      return FoldedLine{.decided = true, .found = Found{line, 1 + static_cast<std::uint64_t>(feeds)}};
    }
    line_floor = line_start;
    from = scan.at + length;
  }
}

// Whole blocks of 512 lines are searched at once: a needle holds no line
// feed, so an occurrence never spans two lines.
Result<std::optional<ContentMatcher::Found>> ContentMatcher::find_plain(std::string_view text) {
  const std::string_view needle = *criteria_.content_needle;
  if (needle.find('\n') != std::string_view::npos) return std::nullopt;
  std::uint64_t lines_before = 0;
  for (std::size_t block_begin = 0; block_begin < text.size();) {
    if (cancelled()) return fail(search_cancelled());
    const std::size_t block_end = after_line_feeds(text, block_begin, kLinesBetweenCancelChecks);
    const std::string_view block = text.substr(0, block_end);
    for (std::size_t from = block_begin;;) {
      const std::size_t at = find_bytes(block, needle, from);
      if (at == std::string_view::npos) break;
      const std::string_view line = line_around(text, block_begin, at);
      const std::size_t line_start = static_cast<std::size_t>(line.data() - text.data());
      if (!criteria_.whole_words ||
          is_whole_word_match(line, at - line_start, at - line_start + needle.size())) {
        const auto feeds = std::count(text.begin() + static_cast<std::ptrdiff_t>(block_begin),
                                      text.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
        return Found{line,
                     lines_before + 1 + static_cast<std::uint64_t>(feeds)};
      }
      from = at + needle.size();
    }
    // Only a block that is not the last is read on from: it ended after
    // its 512th line feed.
    lines_before += kLinesBetweenCancelChecks;
    block_begin = block_end;
  }
  return std::nullopt;
}

Result<std::optional<ContentMatcher::Found>> ContentMatcher::find_line_by_line(std::string_view text) {
  std::uint64_t number = 0;
  for (std::size_t at = 0; at < text.size();) {
    if (number % kLinesBetweenCancelChecks == 0 && cancelled()) return fail(search_cancelled());
    ++number;
    const std::size_t feed = text.find('\n', at);
    std::string_view line = text.substr(at, feed == std::string_view::npos ? std::string_view::npos : feed - at);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line_matches(line)) return Found{line, number};
    at = feed == std::string_view::npos ? text.size() : feed + 1;
  }
  return std::nullopt;
}

bool ContentMatcher::line_matches(std::string_view line) {
  if (const re2::RE2* regex = criteria_.content_regex.get()) {
    if (!criteria_.whole_words) return re2::RE2::PartialMatch(line, *regex);
    re2::StringPiece match;
    for (std::size_t from = 0; from <= line.size();) {
      if (!regex->Match(line, from, line.size(), re2::RE2::UNANCHORED, &match, 1)) return false;
      const auto start = static_cast<std::size_t>(match.data() - line.data());
      const std::size_t end = start + match.size();
      if (is_whole_word_match(line, start, end)) return true;
      if (end > start) {
        from = end;
      } else if (end < line.size()) {
        from = end + decode_character(line, end).length;
      } else {
        return false;
      }
    }
    return false;
  }
  std::string_view haystack = line;
  if (!criteria_.case_sensitive) {
    if (is_ascii(line)) {
      fold_ascii(scratch_, line);
    } else {
      scratch_ = platform::lowercase_text(line);
    }
    haystack = scratch_;
  }
  const std::string_view needle = *criteria_.content_needle;
  for (std::size_t from = 0;;) {
    const std::size_t at = haystack.find(needle, from);
    if (at == std::string_view::npos) return false;
    if (!criteria_.whole_words || is_whole_word_match(haystack, at, at + needle.size())) return true;
    from = at + needle.size();
  }
}

Result<ContentMatch> match_file_content(const std::string& path, bool is_dir,
                                        const NativeSearchCriteria& criteria) {
  ContentMatcher matcher(criteria);
  return matcher.match(AT_FDCWD, path.c_str(), is_dir);
}

}  // namespace tx::fs
