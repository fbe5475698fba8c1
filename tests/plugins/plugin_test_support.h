// Small plugin packages made byte by byte, so a test can state exactly what
// a hostile archive declares: names, sizes, kinds and flags that no ordinary
// archiver would write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "archive/zip_writer.h"

namespace tx::plugin_test {

struct ZipEntrySpec {
  std::string name;
  std::string data;
  bool deflate = false;
  // The uncompressed size the directory claims; the data's own by default.
  std::optional<std::uint64_t> declared_size;
  // Unix type and mode bits (S_IFLNK | 0777 for a link); none for a plain entry.
  std::uint32_t unix_mode = 0;
  bool encrypted = false;  // ZipCrypto with a password the test never gives
};

// The archive's bytes, through the archive tests' writer.
inline std::string build_zip(const std::vector<ZipEntrySpec>& entries) {
  std::vector<archive::test::ZipTestEntry> written;
  for (const ZipEntrySpec& entry : entries) {
    archive::test::ZipTestEntry test_entry;
    test_entry.name = entry.name;
    test_entry.content = archive::test::bytes_of(entry.data);
    if (entry.deflate) {
      test_entry.method = 8;
      test_entry.packed = archive::test::raw_deflate(test_entry.content);
    }
    test_entry.declared_size = entry.declared_size;
    test_entry.unix_mode = entry.unix_mode;
    if (entry.encrypted) test_entry.zipcrypto_password = "secret";
    written.push_back(std::move(test_entry));
  }
  const auto bytes = archive::test::write_zip(written);
  return std::string(bytes.begin(), bytes.end());
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "plugin.json" of a readonly tool plugin; `extra` is spliced in as more keys.
inline std::string manifest_text(const std::string& id, const std::string& extra = "",
                                 const std::string& entry_point = "index.js") {
  return fmt::format(
      R"({{"id":"{}","name":"Plugin {}","version":"1.0.0","author":"A","description":"D","type":"tool",)"
      R"("entryPoint":"{}","capabilities":{{"readonly":true}}{}}})",
      id, id, entry_point, extra.empty() ? "" : "," + extra);
}

// A package of a valid plugin: its manifest, code and the extra entries.
inline std::string plugin_package(const std::string& id, const std::string& code = "export default {};\n",
                                  std::vector<ZipEntrySpec> extra = {}) {
  std::vector<ZipEntrySpec> entries{{"plugin.json", manifest_text(id)}, {"index.js", code, true}};
  for (auto& entry : extra) entries.push_back(std::move(entry));
  return build_zip(entries);
}

// Every regular file below `folder` with its content, by relative path.
inline std::vector<std::pair<std::string, std::string>> tree_of(const std::filesystem::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ignored;
  if (!std::filesystem::exists(folder, ignored)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file())
      files.emplace_back(std::filesystem::relative(entry.path(), folder).string(), read_file(entry.path()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace tx::plugin_test
