/*
 * Loads a folder tree into memory as pairs of key and bytes, sorted by key so that the result does
 * not depend on the order in which the file system lists entries.
 */
#include "asset_files.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tx::embed {
namespace {

namespace fs = std::filesystem;

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Checked after reading because a stream that failed to open just yields no bytes, which would
  // look like an empty file.
  if (in.bad() || !in.is_open()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

std::string key_of(const fs::path& relative) {
  std::string key;
  // Joining segment by segment keeps "/" as the separator on every platform: js/app.js becomes
  // "/js/app.js".
  for (const fs::path& segment : relative) key += "/" + segment.string();
  return key;
}

}  // namespace

std::vector<SourceFile> read_asset_folder(const fs::path& root) {
  if (!fs::is_directory(root)) {
    throw std::runtime_error("web content folder not found: " + root.string());
  }
  std::vector<SourceFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(
           root, fs::directory_options::follow_directory_symlink)) {
    if (!entry.is_regular_file()) continue;
    files.push_back({key_of(entry.path().lexically_relative(root)), read_whole_file(entry.path())});
  }
  std::ranges::sort(files, {}, &SourceFile::key);
  return files;
}

}  // namespace tx::embed
