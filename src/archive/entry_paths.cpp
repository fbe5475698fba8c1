#include "archive/entry_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_location.h"
#include "platform/white_space.h"

namespace tx::archive {

namespace {

std::string with_forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view entry_name_of(std::string_view normalised) {
  const std::size_t slash = normalised.rfind('/');
  return slash == std::string_view::npos ? normalised : normalised.substr(slash + 1);
}

bool is_refused_mask(std::string_view piece) {
  return piece.find('\0') != std::string_view::npos || piece.find("..") != std::string_view::npos ||
         piece.starts_with('/') || piece.find_first_of("<>|\"") != std::string_view::npos;
}

// Byte-wise wildcard match; on a mismatch the last "*" takes one more byte.
bool glob_match(std::string_view mask, std::string_view text) {
  std::size_t m = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_text = t;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == text[t])) {
      ++m;
      ++t;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return fold(x) == fold(y);
  });
}

bool matches_one(std::string_view normalised, std::string_view mask) {
  if (!mask.empty() && mask.front() == '\0') return ascii_equal_ignoring_case(mask.substr(1), normalised);
  const std::string glob = with_forward_slashes(mask);
  const std::string_view name = entry_name_of(normalised);
  const std::string_view compared = glob.find('/') != std::string::npos ? normalised : name;
  if (glob_match(unicode_lower(glob), unicode_lower(compared))) return true;
  return glob == kAllFilesMask && !name.empty();
}

}  // namespace

std::string exact_path_mask(std::string_view member_path) {
  return std::string(1, '\0') + with_forward_slashes(member_path);
}

Result<FileMasks> parse_file_masks(const std::optional<std::string>& text) {
  FileMasks masks;
  const std::string_view whole = platform::trim_white_space(text ? std::string_view(*text) : kAllFilesMask);
  std::size_t start = 0;
  while (start <= whole.size()) {
    const std::size_t end = std::min(whole.find(';', start), whole.size());
    const std::string_view piece = platform::trim_white_space(whole.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    std::string replaced = with_forward_slashes(piece);
    if (is_refused_mask(replaced))
      return fail_text(ErrorKind::Invalid, fmt::format("Invalid file mask: {}", piece));
    masks.push_back(std::move(replaced));
  }
  if (masks.empty()) masks.emplace_back(kAllFilesMask);
  return masks;
}

bool matches_file_mask(std::string_view entry_path, const FileMasks& masks) {
  const std::string normalised = with_forward_slashes(entry_path);
  return std::any_of(masks.begin(), masks.end(),
                     [&](const std::string& mask) { return matches_one(normalised, mask); });
}

Result<std::filesystem::path> resolve_entry_destination(const std::filesystem::path& destination,
                                                        std::string_view entry_path, bool preserve_paths) {
  const std::string normalised = with_forward_slashes(entry_path);
  if (preserve_paths) return safe_join_entry_path(destination, normalised);
  const std::string_view last = entry_name_of(normalised);
  if (last.empty()) return fail_text(ErrorKind::Invalid, fmt::format("Invalid archive entry path: {}", entry_path));
  return safe_join_entry_path(destination, last);
}

Result<std::filesystem::path> safe_join_entry_path(const std::filesystem::path& destination,
                                                   std::string_view entry_path) {
  const std::string normalised = with_forward_slashes(entry_path);
  std::filesystem::path joined = destination;
  std::size_t start = 0;
  while (start <= normalised.size()) {
    const std::size_t end = std::min(normalised.find('/', start), normalised.size());
    const std::string_view component = std::string_view(normalised).substr(start, end - start);
    start = end + 1;
    if (component.empty()) continue;
    if (component == "." || component == "..")
      return fail_text(ErrorKind::Invalid, fmt::format("Unsafe archive entry path: {}", entry_path));
    joined /= component;
  }
  return joined;
}

}  // namespace tx::archive
