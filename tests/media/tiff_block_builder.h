// Builds small EXIF blocks (TIFF layout) in either byte order, so that one
// table of cases runs against little- and big-endian data alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tx::media_test {

// count is written into the block as it stands and is not checked against values. For a rational,
// a count of 1 covers two numbers in values, the numerator and the denominator.
struct TiffEntry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint32_t count;
  // Values as numbers (ASCII and BYTE values are bytes); written in the
  // block's order.
  std::vector<std::int64_t> values;
};

// The closing NUL is counted, so "ModernCam" gives a count of 10. With terminate false, the text
// and its count go in without one. The cast through unsigned char keeps bytes above 0x7F from
// turning negative in values.
inline TiffEntry ascii_entry(std::uint16_t tag, std::string text, bool terminate = true) {
  if (terminate) text.push_back('\0');
  TiffEntry entry{tag, 2, static_cast<std::uint32_t>(text.size()), {}};
  for (const char c : text) entry.values.push_back(static_cast<unsigned char>(c));
  return entry;
}
inline TiffEntry bytes_entry(std::uint16_t tag, std::vector<std::int64_t> values) {
  return {tag, 1, static_cast<std::uint32_t>(values.size()), std::move(values)};
}
inline TiffEntry shorts_entry(std::uint16_t tag, std::vector<std::int64_t> values) {
  return {tag, 3, static_cast<std::uint32_t>(values.size()), std::move(values)};
}
inline TiffEntry longs_entry(std::uint16_t tag, std::vector<std::int64_t> values) {
  return {tag, 4, static_cast<std::uint32_t>(values.size()), std::move(values)};
}
// Negative numbers are kept here as they are; values() later cuts them to their low 32 bits, so -1
// is written as FF FF FF FF.
inline TiffEntry slongs_entry(std::uint16_t tag, std::vector<std::int64_t> values) {
  return {tag, 9, static_cast<std::uint32_t>(values.size()), std::move(values)};
}
// Pairs of numerator and denominator.
inline TiffEntry rationals_entry(std::uint16_t tag, std::vector<std::pair<std::int64_t, std::int64_t>> pairs,
                                 bool is_signed = false) {
  // The count is taken in pairs while values gets two numbers for each, so one rational is 8 bytes
  // and lands in the data area, not in the entry.
  TiffEntry entry{tag, static_cast<std::uint16_t>(is_signed ? 10 : 5), static_cast<std::uint32_t>(pairs.size()), {}};
  for (const auto& [n, d] : pairs) entry.values.insert(entry.values.end(), {n, d});
  return entry;
}

class TiffBlockBuilder {
 public:
  explicit TiffBlockBuilder(bool little) : little_(little) {}

  // IFD0 gets the EXIF and GPS pointers when those directories have entries.
  std::string build(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry>& exif = {},
                    const std::vector<TiffEntry>& gps = {}) const {
    // The pointers must be in place before any size is taken, since each adds 12 bytes to IFD0 and
    // moves all that follows. Their zero is a placeholder until the offsets are known.
    if (!exif.empty()) ifd0.push_back(longs_entry(34665, {0}));
    if (!gps.empty()) ifd0.push_back(longs_entry(34853, {0}));
    // A two-byte count, 12 bytes for each entry and the four-byte offset of the next directory. A
    // block with one entry in IFD0 alone has its data area at 8 + 18 = 26.
    const auto directory_size = [](const std::vector<TiffEntry>& d) { return 2 + 12 * d.size() + 4; };
    const std::uint32_t ifd0_at = 8;
    const auto exif_at = static_cast<std::uint32_t>(ifd0_at + directory_size(ifd0));
    const auto gps_at = static_cast<std::uint32_t>(exif_at + (exif.empty() ? 0 : directory_size(exif)));
    std::string data_area;
    const std::uint32_t data_at = static_cast<std::uint32_t>(gps_at + (gps.empty() ? 0 : directory_size(gps)));
    // Only the values change here, not the number of entries, so the offsets worked out above
    // still hold.
    for (auto& entry : ifd0) {
      if (entry.tag == 34665 && !exif.empty()) entry.values = {exif_at};
      if (entry.tag == 34853 && !gps.empty()) entry.values = {gps_at};
    }
    std::string out = little_ ? std::string("II") : std::string("MM");
    out += u16(42) + u32(ifd0_at);
    // The directories must be written in the order their offsets assume: IFD0, EXIF, GPS. All
    // three append to one data area, which follows the last of them.
    out += directory(ifd0, data_at, data_area);
    if (!exif.empty()) out += directory(exif, data_at, data_area);
    if (!gps.empty()) out += directory(gps, data_at, data_area);
    return out + data_area;
  }

  std::string u16(std::uint32_t v) const {
    const char a = static_cast<char>(v & 0xFF), b = static_cast<char>((v >> 8) & 0xFF);
    return little_ ? std::string{a, b} : std::string{b, a};
  }
  std::string u32(std::uint64_t v) const {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * (little_ ? i : 3 - i))) & 0xFF));
    return out;
  }

  std::string values(const TiffEntry& entry) const {
    std::string out;
    for (const auto v : entry.values) {
      switch (entry.type) {
        // One byte a value for these types, two for SHORT; the rest, rationals included, take four
        // bytes a value.
        case 1: case 2: case 7: out.push_back(static_cast<char>(v)); break;
        case 3: out += u16(static_cast<std::uint32_t>(v)); break;
        default: out += u32(static_cast<std::uint64_t>(v) & 0xFFFF'FFFF); break;
      }
    }
    return out;
  }

 private:
  std::string directory(const std::vector<TiffEntry>& entries, std::uint32_t data_at, std::string& data_area) const {
    std::string out = u16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& entry : entries) {
      out += u16(entry.tag) + u16(entry.type) + u32(entry.count);
      std::string payload = values(entry);
      // A payload of up to four bytes sits in the entry itself, padded on the right: a big-endian
      // SHORT of 1 becomes 00 01 00 00. A longer one is replaced by its offset.
      if (payload.size() <= 4) {
        payload.resize(4, '\0');
        out += payload;
      } else {
        // The offset is taken before the payload is appended, so it names the payload's first
        // byte.
        out += u32(data_at + data_area.size());
        data_area += payload;
      }
    }
    // A next-directory offset of zero ends the chain; EXIF and GPS are reached through their
    // pointers instead.
    return out + u32(0);
  }

  bool little_;
};

}  // namespace tx::media_test
