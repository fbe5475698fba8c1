/*
 * Reads the playing time, stream figures and tag texts of an audio file into a map of display
 * strings. A file that cannot be opened or parsed gives an empty map, and optional values that
 * were not found are left out. Each tag text passes through a repair that takes its characters
 * back to bytes, reads these as windows-1251 and keeps the result only when the file's path
 * confirms it.
 */
#include "media/audio_metadata.h"

#include <array>

#include "json/utf8.h"
#include "media/local_file_open.h"
#include "media/media_path.h"
#include "media/media_properties.h"
#include "platform/lowercase_text.h"

namespace tx::media {
namespace {

// The WHATWG windows-1251 index for 0x80 to 0xFF: every byte maps (0x98 to
// U+0098, where other converters have a hole).
constexpr std::array<char16_t, 128> kWindows1251High = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// The code points of UTF-8 text; none when it is not valid.
std::optional<std::u32string> code_points(std::string_view text) {
  // The loop below does no checks of its own and reads continuation bytes by the length the lead
  // byte announces, so invalid text has to be turned away first.
  if (!json::is_valid_utf8(text)) return std::nullopt;
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The shifted mask keeps the lead byte's payload bits. For 0xD0 0x9F the length is 2, 0xD0 &
    // 0x1F is 0x10, and (0x10 << 6) | 0x1F gives U+041F.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    out.push_back(code);
    at += length;
  }
  return out;
}

}  // namespace

std::string media_duration_text(std::uint64_t seconds) {
  // For example, 3725 seconds are 62 minutes and 5 seconds, which gives "62:05".
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t rest = seconds % 60;
  std::string text = (minutes < 10 ? "0" : "") + std::to_string(minutes);
  text += ':';
  text += (rest < 10 ? "0" : "") + std::to_string(rest);
  return text;
}

std::string repair_mp3_tag_text(std::string_view path, std::string_view text) {
  const auto extension = path_extension_bytes(path);
  if (!extension || extension->size() != 3) return std::string(text);
  std::string lowered_extension(*extension);
  for (char& c : lowered_extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lowered_extension != "mp3") return std::string(text);
  const auto characters = code_points(text);
  if (!characters) return std::string(text);
  std::string decoded;
  int cyrillic = 0;
  for (const char32_t c : *characters) {
    // Latin-1 code points equal their byte values, so a character above 0xFF shows that the text
    // is not a misread byte string.
    if (c > 0xFF) return std::string(text);
    const char32_t mapped = c < 0x80 ? c : kWindows1251High[c - 0x80];
    // The range is Cyrillic with its supplement. U+00CF, U+00F0 and U+00E8 map to U+041F, U+0440
    // and U+0438, which makes three and just passes the test below.
    if (mapped >= 0x0400 && mapped <= 0x052F) ++cyrillic;
    json::detail::append_utf8(decoded, mapped);
  }
  if (cyrillic < 3) return std::string(text);
  const std::string lowered_path = platform::lowercase_text(json::decode_utf8_lossy(path));
  // Genuine accented Latin text can decode to Cyrillic letters too, so the count alone proves
  // nothing; the path serves as the second witness, compared without regard to case.
  if (lowered_path.find(platform::lowercase_text(decoded)) == std::string::npos) return std::string(text);
  return decoded;
}

MetadataFieldMap AudioTagMetadataProvider::read(const std::string& path) const {
  MetadataFieldMap fields;
  auto file = open_local_file_without_recall(path);
  if (!file) return fields;
  const auto properties = read_media_properties(path, std::move(*file));
  if (!properties) return fields;
  fields.insert_or_assign("duration", media_duration_text(properties->duration_seconds));
  if (properties->audio_bitrate) fields.insert_or_assign("bitrate", std::to_string(*properties->audio_bitrate) + " kbps");
  if (properties->sample_rate) fields.insert_or_assign("sample_rate", std::to_string(*properties->sample_rate));
  if (properties->channels) fields.insert_or_assign("channels", std::to_string(*properties->channels));
  if (const auto& tag = properties->primary_tag) {
    if (tag->artist) fields.insert_or_assign("artist", repair_mp3_tag_text(path, *tag->artist));
    if (tag->title) fields.insert_or_assign("title", repair_mp3_tag_text(path, *tag->title));
    if (tag->album) fields.insert_or_assign("album", repair_mp3_tag_text(path, *tag->album));
  }
  return fields;
}

}  // namespace tx::media
