// The web interface as the executable carries it: every file of the web
// content folder as one Brotli stream, the CSP hashes of its scripts, and
// the window icon as raw pixels. All of it is read-only data laid out when
// the program is built (tools/embed_assets); nothing here reads the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appcontext/perfect_hash_map.h"

namespace tx::appcontext {

enum class CspHashKind : std::uint8_t { Script, Style };

// `hash` is a CSP hash source: "'sha256-" + Base64 of the digest + "'".
struct CspHashEntry {
  CspHashKind kind = CspHashKind::Script;
  std::string_view hash;

  friend bool operator==(const CspHashEntry&, const CspHashEntry&) = default;
};

// One complete Brotli stream as stored; decoding gives the file's bytes.
using AssetStream = std::span<const std::uint8_t>;
using AssetEntry = PerfectHashEntry<AssetStream>;
using CspHashList = std::span<const CspHashEntry>;

// Rows top to bottom, red, green, blue, alpha per pixel, straight alpha.
struct RgbaImage {
  std::span<const std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What the shell serves the application's own content from. The context
// holds the table through this handle so a caller never depends on where
// the bytes live.
class AssetSource {
 public:
  virtual ~AssetSource() = default;

  // The decoded bytes of `key` ("/index.html"), a fresh buffer each time;
  // nullopt for an unknown key and for a stream that does not decode.
  virtual std::optional<std::string> lookup_asset(std::string_view key) const = 0;

  // Every entry with its stored stream, in slot order.
  virtual std::span<const AssetEntry> list_assets() const = 0;

  // The hashes that apply to every page, then those of `page_key` itself.
  virtual std::vector<CspHashEntry> page_csp_hashes(std::string_view page_key) const = 0;
};

class EmbeddedAssetTable final : public AssetSource {
 public:
  constexpr EmbeddedAssetTable() = default;
  constexpr EmbeddedAssetTable(PerfectHashMap<AssetStream> assets, CspHashList script_hashes,
                               PerfectHashMap<CspHashList> page_hashes)
      : assets_(assets), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

  std::optional<std::string> lookup_asset(std::string_view key) const override;
  std::span<const AssetEntry> list_assets() const override { return assets_.entries(); }
  std::vector<CspHashEntry> page_csp_hashes(std::string_view page_key) const override;

  CspHashList script_hashes() const { return script_hashes_; }

 private:
  PerfectHashMap<AssetStream> assets_;
  CspHashList script_hashes_;
  PerfectHashMap<CspHashList> page_hashes_;
};

// The whole stream decoded, or nullopt when it is damaged, cut short or
// followed by stray bytes: a partial file is never handed out.
std::optional<std::string> decode_asset_stream(AssetStream stream);

// The window icon built into this executable (32 by 32).
const RgbaImage& built_in_window_icon();

}  // namespace tx::appcontext
