/*
 * Builds ZIP archives byte by byte in memory, so that a test can choose header values freely,
 * including ones that disagree with the data. One pass over the entries appends local header and
 * data to the output and collects the matching central headers in a second buffer. That buffer and
 * the end record follow after the last entry. Content is never compressed on the way: a caller
 * wanting a deflated entry passes bytes already packed, for instance by the raw deflate helper.
 */
#include "archive/zip_writer.h"

#include <zlib.h>

#include <array>
#include <fstream>

namespace tx::archive::test {

namespace {

// Low byte first, as ZIP stores its numbers; bits above the sixteenth are dropped, so 0x12345 is
// written as 45 23.
void put16(std::vector<std::uint8_t>& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}

// The traditional PKWARE cipher, as the ZIP application note gives it.
class ZipCrypto {
 public:
  // The password bytes stir the keys in order, and the keys then move on with each byte encrypted,
  // so each entry needs a fresh object.
  explicit ZipCrypto(const std::string& password) {
    for (const char c : password) update(static_cast<std::uint8_t>(c));
  }
  std::uint8_t encrypt(std::uint8_t plain) {
    // Masking to 16 bits keeps the product below within 32 bits: at most 65535 * 65534.
    const std::uint32_t temp = (keys_[2] | 2) & 0xFFFF;
    const auto cipher = static_cast<std::uint8_t>(plain ^ static_cast<std::uint8_t>((temp * (temp ^ 1)) >> 8));
    // The keys advance with the plain byte, not the cipher byte, and only after the keystream byte
    // has been used; a reader follows the same order after decrypting.
    update(plain);
    return cipher;
  }

 private:
  static std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t byte) {
    crc ^= byte;
    // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    return crc;
  }
  void update(std::uint8_t byte) {
    // The order matters: the second key uses the first one just updated, and the third uses the
    // new top byte of the second.
    keys_[0] = crc_byte(keys_[0], byte);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
    keys_[2] = crc_byte(keys_[2], static_cast<std::uint8_t>(keys_[1] >> 24));
  }
  std::array<std::uint32_t, 3> keys_{0x12345678u, 0x23456789u, 0x34567890u};
};

}  // namespace

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> write_zip(const std::vector<ZipTestEntry>& entries) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> directory;
  for (const auto& entry : entries) {
    // The checksum covers the unpacked content, even when packed bytes are stored, unless the
    // entry declares its own.
    const std::uint32_t crc = entry.declared_crc.value_or(
        static_cast<std::uint32_t>(::crc32_z(0, entry.content.data(), entry.content.size())));
    std::vector<std::uint8_t> data = entry.packed.value_or(entry.content);
    std::uint16_t flags = 0x0800;  // names are UTF-8
    if (entry.zipcrypto_password) {
      flags |= 1;
      ZipCrypto cipher(*entry.zipcrypto_password);
      std::vector<std::uint8_t> sealed;
      // Eleven fixed filler bytes start the 12-byte encryption header; with no randomness the
      // archive comes out the same each time.
      for (int i = 0; i < 11; ++i) sealed.push_back(cipher.encrypt(static_cast<std::uint8_t>(i * 37 + 5)));
      // A reader compares this byte with the top of the CRC to test the password, so a wrong one
      // still passes about once in 256 tries.
      sealed.push_back(cipher.encrypt(static_cast<std::uint8_t>(crc >> 24)));  // the check byte
      for (const auto byte : data) sealed.push_back(cipher.encrypt(byte));
      // From here the packed size includes the 12 header bytes: 5 bytes of data count as 17.
      data = std::move(sealed);
    }
    const std::uint64_t size = entry.declared_size.value_or(entry.content.size());
    // A size that does not fit 32 bits goes into a ZIP64 extra field.
    const bool zip64 = size >= 0xFFFFFFFFu;
    std::vector<std::uint8_t> extra;
    if (zip64) {
      put16(extra, 0x0001);
      // The 16 bytes are two 64-bit sizes, unpacked first and then packed.
      put16(extra, 16);
      put64(extra, size);
      put64(extra, data.size());
    }
    // Taken before the local header is appended, because the central header must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());
    // Writes both kinds of header from the same values, so the two copies agree; the central one
    // adds its own fields.
    auto header = [&](std::vector<std::uint8_t>& to, bool central) {
      put32(to, central ? 0x02014b50 : 0x04034b50);
      if (central) put16(to, entry.unix_mode != 0 ? (3 << 8) | 63 : 63);  // made by: Unix when it has a mode
      put16(to, 63);  // version needed: 6.3 covers every method used here
      put16(to, flags);
      put16(to, entry.method);
      put16(to, entry.dos_time);
      put16(to, entry.dos_date);
      put32(to, crc);
      // Both 32-bit sizes are set to the marker even if only one is too large, since the extra
      // field carries both.
      put32(to, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(data.size()));
      put32(to, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
      put16(to, static_cast<std::uint32_t>(entry.name.size()));
      put16(to, static_cast<std::uint32_t>(extra.size()));
      if (central) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        // Unix modes sit in the upper 16 bits, which readers take as a mode when the made-by field
        // says Unix.
        put32(to, entry.unix_mode << 16);  // external attributes
        put32(to, offset);
      }
      to.insert(to.end(), entry.name.begin(), entry.name.end());
      to.insert(to.end(), extra.begin(), extra.end());
    };
    header(out, false);
    out.insert(out.end(), data.begin(), data.end());
    header(directory, true);
  }
  // Must be read before the directory is appended, while the output still ends where the directory
  // will begin.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), directory.begin(), directory.end());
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

std::vector<std::uint8_t> raw_deflate(const std::vector<std::uint8_t>& content) {
  z_stream stream{};
  // Negative window bits give a bare deflate stream without zlib's header and trailer, the form
  // ZIP entries hold.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // The bound covers the worst case, so a single finishing call has room for the whole stream; the
  // surplus is cut off afterwards.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(content.size())));
  stream.next_in = const_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

void write_zip_file(const std::string& path, const std::vector<ZipTestEntry>& entries) {
  const auto bytes = write_zip(entries);
  // The stream is a temporary, so the file is flushed and closed when this statement ends. An
  // existing file is replaced.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace tx::archive::test
