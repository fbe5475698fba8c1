// Content-security-policy hash sources of scripts and of the script and
// style blocks written inside HTML pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tx::embed {

enum class HashKind { Script, Style };

struct CspHash {
  HashKind kind;
  std::string source;  // "'sha256-…'"
};

// "'sha256-" + standard Base64 of the SHA-256 of `text` + "'".
std::string csp_hash_source(std::string_view text);

// Hashes of the <script> blocks without a src attribute and of the <style>
// blocks of an HTML page, in document order. Tag and attribute names are
// matched without case; comments are skipped.
std::vector<CspHash> inline_block_hashes(std::string_view html);

}  // namespace tx::embed
