/*
 * Turns the raw text of an FTP folder listing into entries. The text is cut into lines, and each
 * line is offered to the Unix, DOS and fact readers in that order, the last being the loosest. The
 * first two take words off the front and leave the remainder as the name; the times of all three
 * pass through one formatter that also rejects impossible dates. Names stay views into the text
 * until an entry copies them, after the check that they are a single path component.
 */
#include "remote/ftp_listing.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

namespace tx::remote {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_front(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trim_front(text);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Reads blank-separated words off the front of a line.
struct Words {
  std::string_view rest;

  // Past the end of the line this returns an empty word, which the number and month readers
  // refuse, so a short line fails without length checks.
  std::string_view next() {
    rest = trim_front(rest);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
  }
  // What follows the last word read, without the blanks before it.
  std::string_view remainder() const { return trim_front(rest); }
};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Bounds the digits before converting. A limit of 20 admits the largest 64-bit size,
// 18446744073709551615; a greater 20-digit value overflows in from_chars and gives nothing. The
// digit test refuses signs.
template <class T>
std::optional<T> number(std::string_view text, std::size_t min_digits, std::size_t max_digits) {
  if (text.size() < min_digits || text.size() > max_digits || !all_digits(text)) return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The defaults form a valid date, so a fact line without a modify fact still formats, as
// 1970-01-01 00:00:00.
struct Stamp {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

std::optional<std::string> stamp_text(const Stamp& stamp) {
  // ok() knows month lengths and leap years: February 30 is refused and February 29 passes only in
  // a leap year. Second 60 is let through for a leap second.
  const std::chrono::year_month_day date{std::chrono::year(stamp.year), std::chrono::month(stamp.month),
                                         std::chrono::day(stamp.day)};
  if (!date.ok() || stamp.hour > 23 || stamp.minute > 59 || stamp.second > 60) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", stamp.year, stamp.month, stamp.day, stamp.hour,
                     stamp.minute, stamp.second);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_letters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

// A month as the C library's "%b" reads it: the English name or its first
// three letters, in any letter case.
std::optional<unsigned> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> names = {
      "january", "february", "march",     "april",   "may",      "june",
      "july",    "august",   "september", "october", "november", "december"};
  for (unsigned i = 0; i < names.size(); ++i) {
    if (same_letters(word, names[i]) || same_letters(word, names[i].substr(0, 3))) return i + 1;
  }
  return std::nullopt;
}

// "H:M" of a 24-hour clock, one or two digits each.
bool read_clock(std::string_view text, unsigned& hour, unsigned& minute) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto h = number<unsigned>(text.substr(0, colon), 1, 2);
  const auto m = number<unsigned>(text.substr(colon + 1), 1, 2);
  if (!h || !m) return false;
  // Written only once both parts are read, so a failed call leaves the caller's values alone.
  // Ranges are left to later checks: 25:00 passes here and stamp_text refuses it.
  hour = *h;
  minute = *m;
  return true;
}

// The name points into the line it was read from and is valid only as long as that text.
struct Parsed {
  std::string_view name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;
};

// "drwxr-xr-x 2 owner group 4096 Mar 14 09:26 name" or "... Mar 14 2021 name".
std::optional<Parsed> unix_line(std::string_view line, std::chrono::year current_year) {
  Words words{line};
  const std::string_view mode = words.next();
  // Exactly ten characters, the first for a file, folder or link, so a line such as "total 24" is
  // turned down at its first word.
  if (mode.size() != 10 || std::string_view("-dl").find(mode[0]) == std::string_view::npos) return std::nullopt;
  if (!std::ranges::all_of(mode.substr(1), [](char c) {
        return std::string_view("-rwxsStT").find(c) != std::string_view::npos;
      })) {
    return std::nullopt;
  }
  if (!all_digits(words.next())) return std::nullopt;  // link count
  if (words.next().empty() || words.next().empty()) return std::nullopt;  // owner, group
  const auto size = number<std::uint64_t>(words.next(), 1, 20);
  const auto month = month_of(words.next());
  const auto day = number<unsigned>(words.next(), 1, 2);
  const std::string_view year_or_clock = words.next();
  if (!size || !month || !day) return std::nullopt;
  Stamp stamp{.month = *month, .day = *day};
  // Digits such as 2021 are a year, with the time left at 00:00. A clock such as 09:26 holds a
  // colon, fails the digit test and goes to the next branch.
  if (const auto year = number<int>(year_or_clock, 1, 4)) {
    stamp.year = *year;
  } else if (read_clock(year_or_clock, stamp.hour, stamp.minute)) {
    stamp.year = static_cast<int>(current_year);
  } else {
    return std::nullopt;
  }
  auto modified = stamp_text(stamp);
  std::string_view name = words.remainder();
  if (!modified || name.empty()) return std::nullopt;
  // A link lists as "name -> target", and only the part before the first arrow is kept. Without an
  // arrow, find gives npos and the name stays whole.
  if (mode[0] == 'l') name = name.substr(0, name.find(" -> "));
  return Parsed{name, mode[0] == 'd', *size, std::move(*modified)};
}

// "03-14-21  09:26AM       <DIR>          name" or "... 1,234 name".
std::optional<Parsed> dos_line(std::string_view line) {
  Words words{line};
  const std::string_view date = words.next();
  const std::size_t first = date.find('-');
  const std::size_t second = first == std::string_view::npos ? first : date.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto month = number<unsigned>(date.substr(0, first), 1, 2);
  const auto day = number<unsigned>(date.substr(first + 1, second - first - 1), 1, 2);
  const auto year = number<int>(date.substr(second + 1), 2, 2);
  if (!month || !day || !year) return std::nullopt;

  std::string_view clock = words.next();
  std::string_view meridiem;
  if (clock.size() > 2 && (same_letters(clock.substr(clock.size() - 2), "AM") ||
                           same_letters(clock.substr(clock.size() - 2), "PM"))) {
    meridiem = clock.substr(clock.size() - 2);
    clock.remove_suffix(2);
  } else {
    meridiem = words.next();
  }
  // Two-digit years split at 69: 68 becomes 2068 and 69 becomes 1969.
  Stamp stamp{.year = *year < 69 ? 2000 + *year : 1900 + *year, .month = *month, .day = *day};
  if (!read_clock(clock, stamp.hour, stamp.minute) || stamp.hour < 1 || stamp.hour > 12) return std::nullopt;
  // The remainder by 12 turns hour 12 into 0, so 12 AM gives 0, 12 PM gives 12 and 9 PM gives 21.
  if (same_letters(meridiem, "AM")) {
    stamp.hour %= 12;
  } else if (same_letters(meridiem, "PM")) {
    stamp.hour = stamp.hour % 12 + 12;
  } else {
    return std::nullopt;
  }

  Parsed parsed;
  const std::string_view kind = words.next();
  if (kind == "<DIR>") {
    parsed.is_dir = true;
  } else {
    // Digits with commas between the groups: "1,234,567".
    if (kind.empty() || kind.front() == ',' || kind.back() == ',') return std::nullopt;
    std::string digits;
    // Only commas are dropped, so 1,234 gives 1234; a letter or sign stays in and makes number()
    // refuse the line.
    for (const char c : kind) {
      if (c != ',') digits.push_back(c);
    }
    const auto size = number<std::uint64_t>(digits, 1, 20);
    if (!size) return std::nullopt;
    parsed.size = *size;
  }
  auto modified = stamp_text(stamp);
  parsed.name = words.remainder();
  if (!modified || parsed.name.empty()) return std::nullopt;
  parsed.modified = std::move(*modified);
  return parsed;
}

// "type=file;size=120;modify=20210314092600; name". The facts run up to the
// first part that is not one; the name is everything after, so a name that
// holds ";" or "=" stays whole.
std::optional<Parsed> fact_line(std::string_view line) {
  Parsed parsed;
  Stamp stamp;
  std::string_view rest = line;
  for (std::size_t end = rest.find(';'); end != std::string_view::npos; end = rest.find(';')) {
    const std::string_view part = rest.substr(0, end);
    const std::size_t equals = part.find('=');
    // The "=" is tested first, so an empty part does not reach front(). A leading blank marks the
    // start of the name: "size=5; a=b;c" stops at the second part and gives the name "a=b;c".
    if (equals == std::string_view::npos || is_blank(part.front())) break;
    rest.remove_prefix(end + 1);
    const std::string_view fact = part.substr(0, equals);
    const std::string_view value = part.substr(equals + 1);
    if (fact == "type") {
      if (value == "dir" || value == "cdir" || value == "pdir") {
        parsed.is_dir = true;
      } else if (value == "file" || value == "link") {
        parsed.is_dir = false;
      } else {
        return std::nullopt;
      }
    } else if (fact == "size") {
      const auto size = number<std::uint64_t>(value, 1, 20);
      if (!size) return std::nullopt;
      parsed.size = *size;
    } else if (fact == "modify") {
      // With exactly 14 digits, each fixed-width slice below yields a number and can be
      // dereferenced.
      if (value.size() != 14 || !all_digits(value)) return std::nullopt;
      stamp = Stamp{*number<int>(value.substr(0, 4), 4, 4),   *number<unsigned>(value.substr(4, 2), 2, 2),
                    *number<unsigned>(value.substr(6, 2), 2, 2), *number<unsigned>(value.substr(8, 2), 2, 2),
                    *number<unsigned>(value.substr(10, 2), 2, 2), *number<unsigned>(value.substr(12, 2), 2, 2)};
    } else if (fact == "unix.mode") {
      if (value.size() != 3 && value.size() != 4) return std::nullopt;
    }
  }
  auto modified = stamp_text(stamp);
  if (!modified) return std::nullopt;
  // With no facts at all, rest is still the whole line, so this reader takes plain text as a name.
  // That is why it has to be tried last.
  parsed.name = trim_front(rest);
  parsed.modified = std::move(*modified);
  return parsed;
}

// A listed name is joined to its folder by whoever opens it, so it must be
// one component of a path: "../../x", "/etc/x" or "a/b" from a hostile
// server would reach outside the folder listed.
bool is_one_component(std::string_view name) {
  // The explicit length 2 keeps the NUL in the set of refused characters; a view made from the
  // bare literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

void add_line(std::string_view line, std::chrono::year current_year, std::vector<RemoteEntry>& entries) {
  auto parsed = unix_line(line, current_year);
  if (!parsed) parsed = dos_line(line);
  if (!parsed) parsed = fact_line(line);
  if (parsed) {
    // A line that was read but has an unfit name ends here and does not go on to be listed under
    // its whole text.
    if (!is_one_component(parsed->name)) return;
    entries.push_back({std::string(parsed->name), parsed->is_dir, parsed->size, std::move(parsed->modified)});
    return;
  }
  const std::string_view whole = trim(line);
  // This also refuses an empty line, so front() below has a character to read.
  if (!is_one_component(whole)) return;
  entries.push_back({std::string(whole), whole.front() == 'd', 0, ""});
}

}  // namespace

FtpListing parse_ftp_listing(std::string_view text, std::chrono::year current_year) {
  FtpListing listing;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline, substr has taken all that is left and emptying the text ends the loop. A
    // final newline adds no extra line, so two lines that each end in CR LF count as two.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++listing.line_count;
    add_line(line, current_year, listing.entries);
  }
  return listing;
}

}  // namespace tx::remote
