#include "fs/content_match.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fs/directory_listing.h"
#include "fs/search_text.h"
#include "json/utf8.h"
#include "platform/file_handle.h"
#include "platform/lowercase_text.h"

namespace tx::fs {
namespace {

std::size_t find_bytes(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  const void* at = ::memmem(haystack.data() + from, haystack.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos
                       : static_cast<std::size_t>(static_cast<const char*>(at) - haystack.data());
}

// Sixteen bytes at a time: every file's bytes pass through these loops, and
// GCC's -O2 leaves byte loops scalar.
using Lanes = unsigned char __attribute__((vector_size(16)));

Lanes fold_lanes(Lanes bytes) { return bytes + (reinterpret_cast<Lanes>((bytes - 'A') < 26) & 32); }

char fold_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return static_cast<char>(byte + (static_cast<unsigned char>(byte - 'A') < 26 ? 32 : 0));
}

bool equal_folded(const char* text, std::string_view lowered) {
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    if (fold_byte(text[i]) != lowered[i]) return false;
  }
  return true;
}

// A bit per lane that is true.
unsigned lanes_mask(Lanes truth) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(truth)));
#else
  unsigned mask = 0;
  for (int i = 0; i < 16; ++i) mask |= (truth[i] != 0 ? 1u : 0u) << i;
  return mask;
#endif
}

// Where `lowered` (ASCII letters in lower case) starts in `text` read with
// its ASCII letters lower-cased, from `from` on. The text is not copied:
// sixteen places at a time are screened by the needle's first and last
// byte, and only the places that pass are compared whole.
std::size_t find_folded(std::string_view text, std::string_view lowered, std::size_t from) {
  if (lowered.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (from > text.size() || text.size() - from < lowered.size()) return std::string_view::npos;
  const std::size_t last = lowered.size() - 1;
  const std::size_t end = text.size() - lowered.size() + 1;  // one past the last possible start
  Lanes first_byte, last_byte;
  for (int i = 0; i < 16; ++i) {
    first_byte[i] = static_cast<unsigned char>(lowered.front());
    last_byte[i] = static_cast<unsigned char>(lowered.back());
  }
  std::size_t at = from;
  for (; end - at >= sizeof(Lanes); at += sizeof(Lanes)) {
    Lanes heads, tails;
    std::memcpy(&heads, text.data() + at, sizeof(Lanes));
    std::memcpy(&tails, text.data() + at + last, sizeof(Lanes));
    unsigned mask = lanes_mask(reinterpret_cast<Lanes>(fold_lanes(heads) == first_byte) &
                               reinterpret_cast<Lanes>(fold_lanes(tails) == last_byte));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t start = at + static_cast<std::size_t>(__builtin_ctz(mask));
      if (equal_folded(text.data() + start + 1, lowered.substr(1, last))) return start;
    }
  }
  for (; at < end; ++at) {
    if (equal_folded(text.data() + at, lowered)) return at;
  }
  return std::string_view::npos;
}

unsigned char or_of_lanes(Lanes lanes) {
  unsigned char all = 0;
  for (int i = 0; i < 16; ++i) all |= lanes[i];
  return all;
}

// Calls `step(lanes, offset)` for each whole group of sixteen bytes; the
// number of bytes so covered, the rest being left to the caller.
template <class Step>
std::size_t for_each_lanes(std::string_view bytes, Step&& step) {
  const std::size_t whole = bytes.size() - bytes.size() % sizeof(Lanes);
  for (std::size_t i = 0; i < whole; i += sizeof(Lanes)) {
    Lanes lanes;
    std::memcpy(&lanes, bytes.data() + i, sizeof(Lanes));
    step(lanes, i);
  }
  return whole;
}

// ASCII letters folded to lower case, every other byte kept; true when
// every byte was ASCII.
bool fold_ascii(std::string& out, std::string_view in) {
  out.resize(in.size());
  Lanes seen{};
  const std::size_t whole = for_each_lanes(in, [&](Lanes bytes, std::size_t at) {
    seen |= bytes;
    bytes += reinterpret_cast<Lanes>((bytes - 'A') < 26) & 32;
    std::memcpy(out.data() + at, &bytes, sizeof(Lanes));
  });
  unsigned char rest = 0;
  for (std::size_t i = whole; i < in.size(); ++i) {
    const auto c = static_cast<unsigned char>(in[i]);
    rest |= c;
    out[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
  return (or_of_lanes(seen) | rest) < 0x80;
}

bool all_ascii(std::string_view bytes) {
  Lanes seen{};
  const std::size_t whole = for_each_lanes(bytes, [&](Lanes lanes, std::size_t) { seen |= lanes; });
  unsigned char rest = 0;
  for (std::size_t i = whole; i < bytes.size(); ++i) rest |= static_cast<unsigned char>(bytes[i]);
  return (or_of_lanes(seen) | rest) < 0x80;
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
                                                      std::uint64_t* size) {
  struct stat before {};
  if (!regular_file && (::fstatat(dir_fd, name, &before, 0) != 0 || !S_ISREG(before.st_mode))) {
    return std::nullopt;
  }
  platform::FileHandle file(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return std::nullopt;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
  if (size != nullptr) *size = static_cast<std::uint64_t>(opened.st_size);
  return file;
}

ContentMatcher::ContentMatcher(const NativeSearchCriteria& criteria, const std::atomic<bool>* stop)
    : criteria_(criteria), stop_(stop) {}
ContentMatcher::~ContentMatcher() = default;

Result<ContentMatch> ContentMatcher::match(int dir_fd, const char* name, bool is_dir, bool regular_file) {
  if (!criteria_.content_text) return ContentMatch{.matched = true};
  if (is_dir) return ContentMatch{};
  if (cancelled()) return fail(search_cancelled());
  std::uint64_t size = 0;
  auto file = open_regular_file(dir_fd, name, regular_file, &size);
  if (!file) return ContentMatch{};
  return match_open(std::move(*file), size);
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
    const auto search = [&](std::string_view text, bool ascii) -> Result<void> {
      if (cancelled()) return fail(search_cancelled());
      if (const auto line = TX_TRY(find_line(text, ascii))) {
        found = true;
        result.match_line = first_characters(line->line, kMatchLineCharacters);
        result.line_number = line->number;
      }
      return {};
    };
    // ASCII is valid UTF-8 as it stands, and most text files are ASCII.
    if (criteria_.use_utf8) {
      const bool ascii = all_ascii(*bytes);
      TX_TRY(search(ascii ? *bytes : as_text(*bytes, decoded_), ascii));
    }
    if (criteria_.use_utf16) {
      const std::span raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
      for (const bool little_endian : {true, false}) {
        if (found) break;
        decoded_ = json::decode_utf16_bytes(raw, little_endian);
        TX_TRY(search(decoded_, all_ascii(decoded_)));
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
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kContentBytesRead);
  // A size of 0 is not trusted: files of the kernel's own show 0 and still
  // hold text. Bytes added after the open are not looked at, as they would
  // not be by a read that came a moment sooner.
  const std::size_t wanted = size_when_opened == 0 ? kContentBytesRead
                                                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                         size_when_opened, kContentBytesRead));
  std::size_t filled = 0;
  while (filled < wanted) {
    const ssize_t got = ::read(file.get(), buffer_.get() + filled, kContentBytesRead - filled);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return std::string_view(buffer_.get(), filled);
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

Result<std::optional<ContentMatcher::Found>> ContentMatcher::find_line(std::string_view text,
                                                                       bool ascii) {
  if (criteria_.content_regex) return find_line_by_line(text);
  if (criteria_.case_sensitive) return find_plain(text, false);
  // Lower-casing an ASCII text keeps every byte where it was, so the needle
  // can be looked for in the whole text at once.
  if (ascii) return find_plain(text, true);
  return find_line_by_line(text);
}

// `folded`: the text is read with its ASCII letters lower-cased, as the
// needle is. Whole blocks of 512 lines are searched at once: a needle holds
// no line feed, so an occurrence never spans two lines.
Result<std::optional<ContentMatcher::Found>> ContentMatcher::find_plain(std::string_view text,
                                                                        bool folded) {
  const std::string_view needle = *criteria_.content_needle;
  if (needle.find('\n') != std::string_view::npos) return std::nullopt;
  std::uint64_t lines_before = 0;
  for (std::size_t block_begin = 0; block_begin < text.size();) {
    if (cancelled()) return fail(search_cancelled());
    const std::size_t block_end = after_line_feeds(text, block_begin, kLinesBetweenCancelChecks);
    const std::string_view block = text.substr(0, block_end);
    for (std::size_t from = block_begin;;) {
      const std::size_t at = folded ? find_folded(block, needle, from) : find_bytes(block, needle, from);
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
