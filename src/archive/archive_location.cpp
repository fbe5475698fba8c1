/*
 * Text rules shared by the code that reads, lists and edits archives. A location is first split
 * into archive path and member; the member is then normalised or turned into a listing prefix, and
 * stored names get the same slash form so that the two can be compared byte by byte. Everything
 * here works on its arguments alone and touches no disk.
 */
#include "archive/archive_location.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "json/utf8.h"

namespace tx::archive {

std::optional<ArchiveLocation> split_archive_location(std::string_view text) {
  const std::size_t at = text.find(kArchiveSeparator);
  if (at == std::string_view::npos) return std::nullopt;
  // Only the first separator counts: "a.zip::b.7z::c" gives "a.zip" and "b.7z::c", and "a.zip::"
  // gives an empty member rather than no location.
  return ArchiveLocation{std::string(text.substr(0, at)),
                         std::string(text.substr(at + kArchiveSeparator.size()))};
}

std::string unicode_lower(std::string_view text) {
  // Pure ASCII, the common case, needs no table look-up.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // GLib's case mapping requires well-formed UTF-8, so ill-formed bytes are replaced first. The
  // result may differ in byte length from the input.
  const std::string valid = json::decode_utf8_lossy(text);
  std::unique_ptr<gchar, decltype(&g_free)> lower(
      g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())), &g_free);
  return lower ? std::string(lower.get()) : valid;
}

ArchiveKind archive_kind_of(std::string_view archive_path) {
  const std::string lower = unicode_lower(archive_path);
  const std::string_view view(lower);
  if (view.ends_with(".7z")) return ArchiveKind::SevenZip;
  if (view.ends_with(".rar")) return ArchiveKind::Rar;
  return ArchiveKind::Zip;
}

namespace {
std::string with_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
}  // namespace

std::string normalize_member_path(std::string_view member) {
  std::string out = with_slashes(member);
  // One slash at most goes: "\a\b" becomes "a/b", but "//a" becomes "/a".
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

std::string archive_listing_prefix(std::string_view member) {
  if (member.empty() || member == "/" || member == "\\") return {};
  std::string out = with_slashes(member);
  // The closing slash keeps "doc" from matching "docs/x". The early return above guarantees that
  // back() and front() have a character to read.
  if (out.back() != '/') out.push_back('/');
  if (out.front() == '/') out.erase(0, 1);
  return out;
}

std::string archive_entry_name(std::string_view stored) {
  return with_slashes(json::is_valid_utf8(stored) ? std::string(stored) : json::decode_utf8_lossy(stored));
}

std::string member_extension(std::string_view member) {
  const std::size_t slash = member.find_last_of("/\\");
  const std::string_view segment = slash == std::string_view::npos ? member : member.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  // Only the last segment counts, so "a.d/readme" and ".bashrc" both give "tmp", while "x.tar.gz"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) return "tmp";
  return std::string(segment.substr(dot + 1));
}

Error prefixed_error(std::string_view prefix, const Error& error) {
  // The kind is carried over, so callers that branch on it still can.
  return Error::with_text(error.kind(), fmt::format("{}{}", prefix, error.text()));
}

std::string coded_archive_error(std::string_view code, std::string_view archive_path) {
  return fmt::format("{}|{}", code, archive_path);
}

std::string encrypted_read_only_error(std::string_view archive_path) {
  return fmt::format(
      "{}|{}|Encrypted ZIP archives are read-only for editing in this version. Copy or extract items "
      "out instead.",
      kEncryptedReadOnly, archive_path);
}

Error coded_failure(std::string_view code, std::string_view archive_path) {
  return Error::with_text(ErrorKind::Denied, coded_archive_error(code, archive_path));
}

}  // namespace tx::archive
