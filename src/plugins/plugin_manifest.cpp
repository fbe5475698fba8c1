#include "plugins/plugin_manifest.h"

#include <algorithm>
#include <array>

#include "json/utf8.h"

namespace tx::plugins {
namespace {

constexpr std::size_t kMaxEntryCharacters = 100;

// Code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

bool is_white_space(char32_t code_point) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), code_point) != kWhiteSpace.end();
}

struct TextShape {
  std::size_t characters = 0;
  bool blank = true;  // nothing but white space (or nothing at all)
};

// Walks the text once. An ill-formed byte run counts as one character that is
// not white space, as it would be shown in place of a replacement character.
TextShape measure(std::string_view text) {
  TextShape shape;
  const auto* cursor = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = cursor + text.size();
  while (cursor != end) {
    char32_t code_point = *cursor;
    std::size_t length = 1;
    bool valid = true;
    if (*cursor >= 0x80) {
      const auto sequence = json::detail::scan_utf8_sequence(cursor, end);
      length = sequence.length;
      valid = sequence.valid;
      if (valid) {
        // The lead byte keeps 7 - length bits; each continuation adds six.
        code_point = *cursor & (0x7F >> length);
        for (std::size_t index = 1; index < length; ++index) {
          code_point = (code_point << 6) | (cursor[index] & 0x3F);
        }
      }
    }
    ++shape.characters;
    if (!valid || !is_white_space(code_point)) shape.blank = false;
    cursor += length;
  }
  return shape;
}

}  // namespace

PluginManifest read_plugin_manifest(const json::Value& value) {
  return json::from_value<PluginManifest>(value);
}

PluginCapabilities read_plugin_capabilities(const json::Value& value) {
  return json::from_value<PluginCapabilities>(value);
}

PluginManifest parse_plugin_manifest(std::string_view text) {
  return json::from_text<PluginManifest>(text);
}

std::string serialize_plugin_manifest(const PluginManifest& manifest) {
  return json::to_text(manifest);
}

std::string serialize_plugin_capabilities(const PluginCapabilities& capabilities) {
  return json::to_text(capabilities);
}

std::string serialize_plugin_manifest_indented(const PluginManifest& manifest) {
  return json::to_text(manifest, json::Style::Indented);
}

bool all_within_length_limit(std::span<const std::string> entries) {
  return std::all_of(entries.begin(), entries.end(), [](const std::string& entry) {
    return text_within_limit(entry, kMaxEntryCharacters, std::string_view::npos, false);
  });
}

bool text_within_limit(std::string_view text, std::size_t max_characters, std::size_t max_bytes, bool blank_allowed) {
  if (text.size() > max_bytes) return false;
  const TextShape shape = measure(text);
  return (blank_allowed || !shape.blank) && shape.characters <= max_characters;
}

}  // namespace tx::plugins
