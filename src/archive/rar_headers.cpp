/*
 * Walks the block headers of a RAR 4 or RAR 5 archive through a file descriptor and hands out one
 * RarFileHeader per file entry, with a CRC only when the entry's data is stored as it is. The
 * first next_file() has start() find the signature, which sets layout_ and offset_. Each step then
 * reads the header at offset_, checks it against its CRC and the file's size, and moves offset_
 * past the header and its data. Anything damaged, split over volumes or with encrypted headers
 * ends the walk through end(). Reads use pread, so the descriptor's own position is neither used
 * nor moved.
 */
#include "archive/rar_headers.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tx::archive {

namespace {

// The length is given because the text holds a zero byte, where a string_view made from the bare
// literal would stop.
constexpr std::string_view kRar4Signature{"Rar!\x1a\x07\x00", 7};
constexpr std::string_view kRar5Signature{"Rar!\x1a\x07\x01\x00", 8};
// Self-extracting archives put a program before the signature.
constexpr std::size_t kSignatureSearch = 1024 * 1024;
// A RAR 5 header's size field has at most three bytes.
constexpr std::uint64_t kRar5MaxHeader = 2 * 1024 * 1024;

// Fills all of `into` or fails: pread may return less than asked, so it goes on from `done`, and
// reaching the end of the file first is a failure.
bool read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0, bytes.data(), bytes.size()));
}

// `a + b`, unless it overflows or passes `limit`.
std::optional<std::uint64_t> add_within(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  if (b > limit || a > limit - b) return std::nullopt;
  return a + b;
}

// Little-endian fields and RAR 5 variable-length integers out of one header,
// every read checked against its end.
class Fields {
 public:
  explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return position_; }
  std::size_t left() const { return bytes_.size() - position_; }

  // The count is compared in 64 bits before it is narrowed, so a huge one from the file cannot
  // wrap and move the position backwards.
  bool skip(std::uint64_t count) {
    if (count > left()) return false;
    position_ += static_cast<std::size_t>(count);
    return true;
  }
  // The bytes 34 12 read with width 2 give 0x1234. A read that does not fit leaves both `out` and
  // the position as they were.
  bool fixed(std::size_t width, std::uint64_t& out) {
    if (width > left()) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out |= std::uint64_t{bytes_[position_ + i]} << (8 * i);
    position_ += width;
    return true;
  }
  // Seven bits a byte, low first, the high bit saying more follow; ten bytes
  // at most, and nothing past 64 bits.
  bool vint(std::uint64_t& out) {
    // The bytes AC 02 give 0x2C + (2 << 7) = 300. Unlike fixed(), a failure may leave bytes
    // consumed, so callers give up on it.
    out = 0;
    for (unsigned shift = 0; shift < 70; shift += 7) {
      if (left() == 0) return false;
      const std::uint8_t byte = bytes_[position_++];
      const std::uint64_t bits = byte & 0x7F;
      // The tenth byte lands at bit 63, where one bit of room is left.
      if (shift == 63 && bits > 1) return false;
      out |= bits << shift;
      if (!(byte & 0x80)) return true;
    }
    // Reached when the tenth byte still says that more follow.
    return false;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace

bool RarHeaderWalker::start() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || info.st_size <= 0) return false;
  // Taken once and kept as the limit for every later header and data size.
  file_size_ = static_cast<std::uint64_t>(info.st_size);
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(file_size_, kSignatureSearch)));
  if (!read_at(fd_, 0, head)) return false;
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  const std::size_t at4 = text.find(kRar4Signature);
  const std::size_t at5 = text.find(kRar5Signature);
  // The RAR 4 signature is a prefix of the RAR 5 one but for its last byte,
  // so the two never match at the same place; the earlier one is the archive.
  if (at5 != std::string_view::npos && (at4 == std::string_view::npos || at5 < at4)) {
    layout_ = Layout::Rar5;
    // Offsets count from the start of the file, not of the archive: a signature at 1000 puts the
    // first RAR 5 header at 1008, or a RAR 4 one at 1007.
    offset_ = at5 + kRar5Signature.size();
    return true;
  }
  if (at4 != std::string_view::npos) {
    layout_ = Layout::Rar4;
    offset_ = at4 + kRar4Signature.size();
    return true;
  }
  return false;
}

std::optional<RarFileHeader> RarHeaderWalker::next_file() {
  if (layout_ == Layout::Unknown && !start()) return end();
  switch (layout_) {
    case Layout::Rar4:
      return next_rar4();
    case Layout::Rar5:
      return next_rar5();
    case Layout::Unknown:
    case Layout::Ended:
      break;
  }
  return end();
}

// RAR 4: blocks of a 7-byte base (CRC16, type, flags, size), their fields,
// then for long blocks the data they carry.
std::optional<RarFileHeader> RarHeaderWalker::next_rar4() {
  constexpr std::uint8_t kMain = 0x73, kFile = 0x74, kSubFile = 0x7A, kEnd = 0x7B;
  constexpr std::uint64_t kLongBlock = 0x8000, kLarge = 0x0100, kSplit = 0x0003, kEncrypted = 0x0004,
                          kFolderBits = 0x00E0;
  constexpr std::uint64_t kMainVolume = 0x0001, kMainHeadersEncrypted = 0x0080;
  constexpr std::uint64_t kStoreMethod = 0x30;
  for (;;) {
    std::array<std::uint8_t, 7> base{};
    // An archive without an end block stops here, once fewer than seven bytes are left.
    if (!read_at(fd_, offset_, base)) return end();
    Fields fields(base);
    std::uint64_t crc = 0, type = 0, flags = 0, size = 0;
    // The widths 2, 1, 2 and 2 add up to the seven bytes of the base, so none of these reads can
    // fail.
    fields.fixed(2, crc), fields.fixed(1, type), fields.fixed(2, flags), fields.fixed(2, size);
    // The size counts the base too. A smaller one would break the subspan below and could keep the
    // loop from moving on.
    if (size < base.size() || !add_within(offset_, size, file_size_)) return end();
    std::vector<std::uint8_t> header(size);
    if (!read_at(fd_, offset_, header)) return end();
    // The stored value is the low half of a CRC-32 over everything after the CRC field itself.
    if ((crc32_of(std::span(header).subspan(2)) & 0xFFFF) != crc) return end();
    Fields body{std::span(header).subspan(base.size())};

    if (type == kEnd) return end();
    // Encrypted headers cannot be parsed without the password, and a volume holds only part of the
    // archive.
    if (type == kMain && (flags & (kMainVolume | kMainHeadersEncrypted))) return end();
    std::uint64_t data_size = 0;
    RarFileHeader file;
    bool check = false;
    if (type == kFile || type == kSubFile) {
      std::uint64_t packed = 0, unpacked = 0, host = 0, data_crc = 0, time = 0, version = 0, method = 0,
                    name_size = 0, attributes = 0, packed_high = 0, unpacked_high = 0;
      if (!(body.fixed(4, packed) && body.fixed(4, unpacked) && body.fixed(1, host) && body.fixed(4, data_crc) &&
            body.fixed(4, time) && body.fixed(1, version) && body.fixed(1, method) && body.fixed(2, name_size) &&
            body.fixed(4, attributes)))
        return end();
      // The high halves are there only with this flag; without it they stay 0. A low half of 16
      // and a high half of 1 make 4 GiB + 16 bytes.
      if ((flags & kLarge) && !(body.fixed(4, packed_high) && body.fixed(4, unpacked_high))) return end();
      if (!body.skip(name_size)) return end();
      data_size = packed | packed_high << 32;
      file.unpacked_size = unpacked | unpacked_high << 32;
      // The three bits form one field, and only all of them set mean a folder; other values belong
      // to files.
      file.is_dir = (flags & kFolderBits) == kFolderBits;
      if (type == kFile && (flags & kSplit)) return end();  // a volume's part: not ours to judge
      // A sub-block has the layout of a file, so its data size is read the same way, but it is
      // stepped over and not returned.
      check = type == kFile;
      // With compressed or encrypted data the bytes in the archive are not the ones the CRC was
      // made of, so stored_crc is left unset.
      if (check && !file.is_dir && method == kStoreMethod && !(flags & kEncrypted))
        file.stored_crc = static_cast<std::uint32_t>(data_crc);
    } else if (flags & kLongBlock) {
      if (!body.fixed(4, data_size)) return end();
    }
    // The sum offset_ + size cannot overflow, as it was found to lie within the file above.
    const auto after = add_within(offset_ + size, data_size, file_size_);
    if (!after) return end();
    offset_ = *after;
    if (check) return file;
  }
}

// RAR 5: CRC32, a size, then type, flags, the optional extra-area and data
// sizes, the type's fields and the extra area, all sized by vints.
std::optional<RarFileHeader> RarHeaderWalker::next_rar5() {
  constexpr std::uint64_t kMain = 1, kFile = 2, kEncryption = 4, kEnd = 5;
  constexpr std::uint64_t kHasExtra = 0x01, kHasData = 0x02, kSplit = 0x08 | 0x10;
  constexpr std::uint64_t kMainVolume = 0x01;
  constexpr std::uint64_t kFileFolder = 0x01, kFileTime = 0x02, kFileCrc = 0x04, kFileSizeUnknown = 0x08;
  constexpr std::uint64_t kExtraEncryption = 0x01, kExtraRedirection = 0x05;
  for (;;) {
    std::array<std::uint8_t, 7> start{};  // the CRC and a size of up to three bytes
    const std::uint64_t room = file_size_ > offset_ ? file_size_ - offset_ : 0;
    const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(start.size(), room));
    // The smallest prefix is four bytes of CRC and one of size; near the end of the file fewer
    // than seven bytes may be left to read.
    if (head < 5 || !read_at(fd_, offset_, std::span(start).first(head))) return end();
    Fields prefix{std::span(start).first(head)};
    std::uint64_t crc = 0, size = 0;
    prefix.fixed(4, crc);
    // The limit also bounds the buffer allocated below, whatever size a damaged header claims.
    if (!prefix.vint(size) || prefix.position() > 7 || size == 0 || size > kRar5MaxHeader) return end();
    // The CRC covers the size field as well. A size of 20 written in one byte gives 21 covered
    // bytes, and the header ends at offset_ + 25.
    const std::size_t covered = prefix.position() - 4 + static_cast<std::size_t>(size);  // what the CRC covers
    const auto header_end = add_within(offset_ + 4, covered, file_size_);
    if (!header_end) return end();
    std::vector<std::uint8_t> header(covered);
    if (!read_at(fd_, offset_ + 4, header) || crc32_of(header) != crc) return end();

    Fields fields{std::span(header).subspan(prefix.position() - 4)};
    std::uint64_t type = 0, flags = 0, extra_size = 0, data_size = 0;
    if (!fields.vint(type) || !fields.vint(flags)) return end();
    if ((flags & kHasExtra) && !fields.vint(extra_size)) return end();
    if ((flags & kHasData) && !fields.vint(data_size)) return end();
    // The extra area is the tail of the header, so it must fit in what is left; this also keeps
    // extra_at below from going under zero.
    if (extra_size > fields.left()) return end();
    const auto after = add_within(*header_end, data_size, file_size_);
    if (!after) return end();
    // Moved on before the type is looked at, so each `continue` below and the next call start at
    // the following block.
    offset_ = *after;

    // After an encryption header the headers that follow are encrypted, so there is nothing more
    // to read.
    if (type == kEnd || type == kEncryption) return end();
    if (type == kMain) {
      std::uint64_t archive_flags = 0;
      if (!fields.vint(archive_flags) || (archive_flags & kMainVolume)) return end();
      continue;
    }
    if (type != kFile) continue;
    if (flags & kSplit) return end();  // a volume's part: not ours to judge
    // In a header of 50 bytes with an extra area of 10, that area starts at 40.
    const std::size_t extra_at = header.size() - static_cast<std::size_t>(extra_size);
    std::uint64_t file_flags = 0, unpacked = 0, attributes = 0, time = 0, data_crc = 0, compression = 0, host = 0,
                  name_size = 0;
    if (!fields.vint(file_flags) || !fields.vint(unpacked) || !fields.vint(attributes)) return end();
    if ((file_flags & kFileTime) && !fields.fixed(4, time)) return end();
    if ((file_flags & kFileCrc) && !fields.fixed(4, data_crc)) return end();
    if (!fields.vint(compression) || !fields.vint(host) || !fields.vint(name_size) || !fields.skip(name_size))
      return end();
    // `fields` began after the size field, whose bytes are added back to get a place in `header`:
    // a one-byte size and 30 bytes read come to 31.
    if (prefix.position() - 4 + fields.position() > extra_at) return end();  // fields ran into the extra area

    bool plain = true;
    Fields extra{std::span(header).subspan(extra_at)};
    while (extra.left() > 0) {
      std::uint64_t record_size = 0, record_type = 0;
      if (!extra.vint(record_size) || record_size == 0 || record_size > extra.left()) return end();
      // A record's size counts from its type on, and the position is already past the size: a
      // first record with the single size byte 5 ends at 6.
      const std::size_t record_end = extra.position() + static_cast<std::size_t>(record_size);
      if (!extra.vint(record_type) || extra.position() > record_end) return end();
      // Encrypted data is not the file's own bytes, and a redirection such as a link points
      // elsewhere, so neither gets a stored_crc.
      if (record_type == kExtraEncryption || record_type == kExtraRedirection) plain = false;
      // Passes over the rest of the record, known or not; record_end was checked to lie within the
      // area, so this cannot fail.
      extra.skip(record_end - extra.position());
    }

    RarFileHeader file;
    file.unpacked_size = unpacked;
    file.is_dir = (file_flags & kFileFolder) != 0;
    // The method is in bits 7 to 9, and 0 means stored: 0x80 gives method 1, which is compressed.
    const bool stored = ((compression >> 7) & 0x7) == 0;
    if (!file.is_dir && stored && plain && (file_flags & kFileCrc) && !(file_flags & kFileSizeUnknown))
      file.stored_crc = static_cast<std::uint32_t>(data_crc);
    return file;
  }
}

}  // namespace tx::archive
