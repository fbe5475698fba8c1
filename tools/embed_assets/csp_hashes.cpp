/*
 * Computes the hash sources that let a content security policy admit particular scripts and
 * styles. The page scan is a light forward pass rather than a full HTML parser: it jumps from one
 * "<" to the next, steps over comments, and on a script or style tag finds the end of the start
 * tag and then the closing tag. The bytes between the two are hashed exactly as written, since a
 * browser hashes the same text.
 */
#include "csp_hashes.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <stdexcept>

namespace tx::embed {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Only the text is lowered, so `prefix` must already be lower case. `at` must not exceed the
// text's size, or the unsigned subtraction wraps.
bool starts_with_ignoring_case(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    if (starts_with_ignoring_case(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The '>' that ends a start tag, skipping quoted attribute values.
std::size_t end_of_start_tag(std::string_view html, std::size_t from) {
  // Holds the open quote character, or 0 outside quotes. In <script data-x="a>b"> the first ">" is
  // inside quotes and is passed over.
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    if (quote != 0) {
      if (html[i] == quote) quote = 0;
    } else if (html[i] == '"' || html[i] == '\'') {
      quote = html[i];
    } else if (html[i] == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Walks the attributes as name and optional value, comparing whole names only. For "src", neither
// data-src nor title="src" matches, because the first differs in length and the second is skipped
// as a value.
bool has_attribute(std::string_view attributes, std::string_view name) {
  std::size_t i = 0;
  while (i < attributes.size()) {
    while (i < attributes.size() && (is_space(attributes[i]) || attributes[i] == '/')) ++i;
    const std::size_t name_start = i;
    while (i < attributes.size() && !is_space(attributes[i]) && attributes[i] != '=' &&
           attributes[i] != '/') {
      ++i;
    }
    if (i > name_start && i - name_start == name.size() &&
        starts_with_ignoring_case(attributes, name_start, name)) {
      return true;
    }
    while (i < attributes.size() && is_space(attributes[i])) ++i;
    if (i < attributes.size() && attributes[i] == '=') {
      ++i;
      while (i < attributes.size() && is_space(attributes[i])) ++i;
      if (i < attributes.size() && (attributes[i] == '"' || attributes[i] == '\'')) {
        const std::size_t close = attributes.find(attributes[i], i + 1);
        i = close == std::string_view::npos ? attributes.size() : close + 1;
      } else {
        while (i < attributes.size() && !is_space(attributes[i])) ++i;
      }
    }
  }
  return false;
}

struct BlockTag {
  std::string_view name;
  std::string_view closing;
  HashKind kind;
};

constexpr std::array<BlockTag, 2> kBlockTags{{
    {"script", "</script", HashKind::Script},
    {"style", "</style", HashKind::Style},
}};

}  // namespace

std::string csp_hash_source(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &digest_size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  // A 32-byte digest encodes to 4 * 11 = 44 characters, plus one for the terminating NUL that
  // EVP_EncodeBlock writes.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  const int length = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_size));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), length) + "'";
}

std::vector<CspHash> inline_block_hashes(std::string_view html) {
  std::vector<CspHash> hashes;
  std::size_t at = html.find('<');
  while (at != std::string_view::npos) {
    std::size_t resume = at + 1;
    if (starts_with_ignoring_case(html, at, "<!--")) {
      const std::size_t close = html.find("-->", at + 4);
      if (close == std::string_view::npos) break;
      resume = close + 3;
    } else {
      for (const BlockTag& tag : kBlockTags) {
        const std::size_t name_end = at + 1 + tag.name.size();
        if (!starts_with_ignoring_case(html, at + 1, tag.name) || name_end >= html.size()) continue;
        // The name must end here, so a longer name such as <scripts> is not taken for a script
        // block.
        if (!is_space(html[name_end]) && html[name_end] != '>' && html[name_end] != '/') continue;
        const std::size_t tag_end = end_of_start_tag(html, name_end);
        if (tag_end == std::string_view::npos) return hashes;
        std::size_t close = find_ignoring_case(html, tag.closing, tag_end + 1);
        // A block that is never closed runs to the end of the page.
        if (close == std::string_view::npos) close = html.size();
        // A src attribute matters on scripts only; a style block is hashed whatever its
        // attributes.
        const bool external = tag.kind == HashKind::Script &&
                              has_attribute(html.substr(name_end, tag_end - name_end), "src");
        if (!external) {
          // For <script>a</script> at 0, tag_end is 7 and close is 9, so this takes one byte from
          // position 8.
          hashes.push_back({tag.kind, csp_hash_source(html.substr(tag_end + 1, close - tag_end - 1))});
        }
        // Resuming at the closing tag leaves the block's content unscanned, so a "<style>" inside
        // a script string yields no hash.
        resume = close;
        break;
      }
    }
    at = html.find('<', resume);
  }
  return hashes;
}

}  // namespace tx::embed
