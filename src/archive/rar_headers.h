// The file headers of a RAR 4 or RAR 5 archive, walked by our own small
// parser for one purpose: the CRC-32 each stored entry declares. libarchive
// checks the CRC of the entries it decompresses but hands stored ones out
// unchecked, so the reader checks those against what is found here.
//
// The walk trusts nothing: every field is bounds-checked, every header's own
// CRC must match, and anything it cannot read (damage, encrypted headers,
// volumes, an unknown layout) simply ends the walk, which leaves the entries
// from there on to libarchive alone.
#pragma once

#include <cstdint>
#include <optional>

namespace tx::archive {

struct RarFileHeader {
  std::uint64_t unpacked_size = 0;
  bool is_dir = false;
  // Set only where a check of ours is due and sound: a stored, unencrypted,
  // whole (not split) file whose header carries its data CRC.
  std::optional<std::uint32_t> stored_crc;
};

class RarHeaderWalker {
 public:
  // Reads through `fd` with pread, so a reader sharing it keeps its offset;
  // the descriptor stays the caller's.
  explicit RarHeaderWalker(int fd) : fd_(fd) {}

  // The next file header in archive order, or nothing once the walk ended.
  std::optional<RarFileHeader> next_file();

 private:
  enum class Layout { Unknown, Rar4, Rar5, Ended };
  bool start();
  std::optional<RarFileHeader> next_rar4();
  std::optional<RarFileHeader> next_rar5();
  std::optional<RarFileHeader> end() {
    layout_ = Layout::Ended;
    return std::nullopt;
  }

  int fd_;
  Layout layout_ = Layout::Unknown;
  std::uint64_t offset_ = 0;
  std::uint64_t file_size_ = 0;
};

}  // namespace tx::archive
