// Small plugin packages made byte by byte, so a test can state exactly what
// a hostile archive declares: names, sizes, kinds and flags that no ordinary
// archiver would write.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tx::plugin_test {

struct ZipEntrySpec {
  std::string name;
  std::string data;
  bool deflate = false;
  // The uncompressed size the directory claims; the data's own by default.
  std::optional<std::uint64_t> declared_size;
  // Unix type and mode bits (S_IFLNK | 0777 for a link); none for a plain entry.
  std::uint32_t unix_mode = 0;
  bool encrypted_flag = false;
};

namespace zip_bytes {
inline void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}
inline void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xffffffff));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
inline std::string raw_deflate(const std::string& data) {
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, data.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}
}  // namespace zip_bytes

// The archive's bytes: local headers with data, the central directory, its end.
inline std::string build_zip(const std::vector<ZipEntrySpec>& entries) {
  using namespace zip_bytes;
  std::string out;
  std::string directory;
  for (const ZipEntrySpec& entry : entries) {
    const std::string packed = entry.deflate ? raw_deflate(entry.data) : entry.data;
    const std::uint64_t size = entry.declared_size.value_or(entry.data.size());
    const bool zip64 = size >= 0xffffffffULL;
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                         static_cast<uInt>(entry.data.size())));
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, size);
      put64(extra, packed.size());
    }
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t method = entry.deflate ? 8 : 0;
    const std::uint16_t flags = entry.encrypted_flag ? 1 : 0;
    const std::uint32_t shown_size = zip64 ? 0xffffffffU : static_cast<std::uint32_t>(size);
    const std::uint32_t shown_packed = zip64 ? 0xffffffffU : static_cast<std::uint32_t>(packed.size());
    put32(out, 0x04034b50);
    put16(out, zip64 ? 45 : 20);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);
    put16(out, 0x5821);
    put32(out, crc);
    put32(out, shown_packed);
    put32(out, shown_size);
    put16(out, static_cast<std::uint32_t>(entry.name.size()));
    put16(out, static_cast<std::uint32_t>(extra.size()));
    out += entry.name;
    out += extra;
    out += packed;

    put32(directory, 0x02014b50);
    put16(directory, entry.unix_mode != 0 ? (3 << 8) | 20 : 20);
    put16(directory, zip64 ? 45 : 20);
    put16(directory, flags);
    put16(directory, method);
    put16(directory, 0);
    put16(directory, 0x5821);
    put32(directory, crc);
    put32(directory, shown_packed);
    put32(directory, shown_size);
    put16(directory, static_cast<std::uint32_t>(entry.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, entry.unix_mode << 16);
    put32(directory, offset);
    directory += entry.name;
    directory += extra;
  }
  const std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);
  return out;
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
