// The files of a web content folder, each with the key it is served under.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tx::embed {

struct SourceFile {
  std::string key;  // "/" + the path below the root, "/" between segments
  std::string bytes;
};

// Every regular file below `root`, in byte order of their keys. Throws
// std::runtime_error when the folder or a file cannot be read.
std::vector<SourceFile> read_asset_folder(const std::filesystem::path& root);

}  // namespace tx::embed
