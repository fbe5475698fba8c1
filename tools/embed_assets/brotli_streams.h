// Each distinct file content compressed once into a Brotli stream.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "asset_files.h"

namespace tx::embed {

struct StreamSet {
  std::vector<std::string> streams;         // distinct contents, first use first
  std::vector<std::size_t> stream_of_file;  // index into streams, per file
};

// Byte-identical files share one stream. Streams announce a 22-bit window;
// the encoder stores content that does not shrink uncompressed. Distinct
// contents are compressed on up to `jobs` threads.
StreamSet compress_files(const std::vector<SourceFile>& files, int quality, unsigned jobs);

}  // namespace tx::embed
