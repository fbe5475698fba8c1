// A small ZIP writer for the tests: entries with any method number, data
// compressed by the test, ZipCrypto encryption, Unix file types, and sizes
// (ZIP64 ones too) or CRCs that lie, none of which the usual tools write on
// request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tx::archive::test {

struct ZipTestEntry {
  std::string name;
  std::vector<std::uint8_t> content;          // the member's real content
  std::uint16_t method = 0;                   // 0 stored
  std::optional<std::vector<std::uint8_t>> packed;  // data as stored; `content` when absent
  std::optional<std::string> zipcrypto_password;
  std::optional<std::uint64_t> declared_size;  // a lie about the size, when set
  std::optional<std::uint32_t> declared_crc;   // a lie about the CRC, when set
  // Unix type and mode bits in the external attributes (S_IFLNK | 0777 for
  // a link); none leaves them 0, as a DOS archiver writes them.
  std::uint32_t unix_mode = 0;
  std::uint16_t dos_date = (44 << 9) | (3 << 5) | 5;  // 2024-03-05
  std::uint16_t dos_time = (14 << 11) | (7 << 5) | 29;  // 14:07:58
};

std::vector<std::uint8_t> write_zip(const std::vector<ZipTestEntry>& entries);
void write_zip_file(const std::string& path, const std::vector<ZipTestEntry>& entries);

// Deflate data without a zlib header, as ZIP method 8 stores it.
std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& content);

std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace tx::archive::test
