// Writes the generated C++ source of an asset table, and the file of its
// streams that the source pulls in with the assembler's .incbin (a string
// or array literal of many megabytes costs the compiler far more).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brotli_streams.h"
#include "csp_hashes.h"

namespace tx::embed {

struct PageHashes {
  std::string key;
  std::vector<CspHash> hashes;
};

struct RawIcon {
  std::string function;  // qualified name of the accessor to define
  std::string pixels;    // width * height * 4 bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AssetTableSource {
  std::string function;  // qualified name of the accessor to define
  std::vector<std::string> keys;
  StreamSet streams;
  std::vector<std::string> script_hashes;
  std::vector<PageHashes> pages;
  std::optional<RawIcon> icon;
};

void write_asset_table(const AssetTableSource& table, const std::filesystem::path& source_path,
                       const std::filesystem::path& streams_path);

}  // namespace tx::embed
