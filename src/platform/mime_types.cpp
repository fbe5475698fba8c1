/*
 * Resolves a file name to a MIME type by cutting out its extension and looking it up in a map
 * built from the installed table plus the pinned rows. The map is a function-local static: the
 * first lookup fills it, concurrent first lookups still build it once, and nothing changes it
 * afterwards, so the returned views can point into it without a copy. Queries are folded in the
 * same way as the keys read from the file, which makes the match independent of ASCII case.
 */
#include "platform/mime_types.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "json/utf8.h"

namespace tx::platform {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::string_view kSystemTable = "/etc/mime.types";

// Rows that must hold whatever the installed table says: several differ
// between table editions (audio/x-wav, video/mp2t, audio/mp4, image/vnd.microsoft.icon).
constexpr std::pair<std::string_view, std::string_view> kPinnedRows[] = {
    {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"},
    {"webm", "video/webm"},      {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},  {"avi", "video/x-msvideo"},
    {"wmv", "video/x-ms-wmv"},   {"ts", "video/vnd.dlna.mpeg-tts"},
    {"m2ts", "video/vnd.dlna.mpeg-tts"}, {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},      {"3gp", "video/3gpp"},
    {"mp3", "audio/mpeg"},       {"m4a", "audio/m4a"},
    {"aac", "audio/aac"},        {"flac", "audio/flac"},
    {"wav", "audio/wav"},        {"ogg", "audio/ogg"},
    {"opus", "audio/ogg"},       {"wma", "audio/x-ms-wma"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"png", "image/png"},        {"gif", "image/gif"},
    {"webp", "image/webp"},      {"heic", "image/heic"},
    {"avif", "image/avif"},      {"jxl", "image/jxl"},
    {"bmp", "image/bmp"},        {"tif", "image/tiff"},
    {"tiff", "image/tiff"},      {"ico", "image/x-icon"},
    {"svg", "image/svg+xml"},    {"pdf", "application/pdf"},
    {"txt", "text/plain"},       {"html", "text/html"},
    {"htm", "text/html"},        {"md", "text/markdown"},
    {"csv", "text/csv"},         {"vtt", "text/vtt"},
    {"srt", "application/x-subrip"}, {"json", "application/json"},
    {"zip", "application/zip"},  {"exe", "application/octet-stream"},
};

// Changes the bytes A to Z and no others, whatever the locale, so the bytes of a multi-byte UTF-8
// character pass through untouched.
std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

using Table = std::map<std::string, std::string, std::less<>>;

// Lines are "type ext ext ..."; "#" starts a comment. The first type named
// for an extension wins, as in the table's own order.
Table read_system_table() {
  Table table;
  // If the file cannot be opened, the first getline fails and the table ends up holding just the
  // pinned rows.
  std::ifstream in{std::string(kSystemTable)};
  std::string line;
  while (std::getline(in, line)) {
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type;
    // A blank line, or one that was nothing but a comment, has no first word left here.
    if (!(words >> type)) continue;
    std::string extension;
    while (words >> extension) table.emplace(folded(extension), type);
  }
  // Runs after the file is read and overwrites, so a pinned row beats the installed one. These
  // keys are stored as written: a row added with a capital letter would not be found.
  for (const auto& [extension, type] : kPinnedRows) table.insert_or_assign(std::string(extension), std::string(type));
  return table;
}

const Table& table() {
  static const Table loaded = read_system_table();
  return loaded;
}

}  // namespace

std::string_view mime_type_for_extension(std::string_view extension) {
  const Table& rows = table();
  const auto found = rows.find(folded(extension));
  return found == rows.end() ? std::string_view{} : std::string_view(found->second);
}

std::string_view mime_type_for_path(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // For "a.tar.gz" the extension is "gz"; ".bashrc" has its last dot at 0 and counts as having
  // none. A name ending in a dot goes on with an empty extension.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const std::string_view extension = name.substr(dot + 1);
  if (!json::is_valid_utf8(extension)) return kOctetStream;
  const std::string_view type = mime_type_for_extension(extension);
  return type.empty() ? kOctetStream : type;
}

}  // namespace tx::platform
