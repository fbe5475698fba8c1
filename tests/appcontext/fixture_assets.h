// The table generated from tests/fixtures/web_assets, and that folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "appcontext/embedded_assets.h"

namespace tx::appcontext::testing {

// Only declared here; the definition comes with the generated table.
const EmbeddedAssetTable& fixture_assets();

inline std::filesystem::path fixture_dir() { return TX_WEB_FIXTURE_DIR; }

// A file that cannot be opened gives an empty text, so a wrong name shows up as a mismatch.
inline std::string fixture_file(const std::string& relative) {
  std::ifstream in(fixture_dir() / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tx::appcontext::testing
