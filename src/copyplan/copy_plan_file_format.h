// The plan file "manifest.bin": the 8 bytes "TXPLAN2\0", then the entries
// back to back in plan order, little-endian, no padding, no trailer. One
// entry is
//   route (1), special kind (1),
//   source: code-unit count (4) and UTF-16 code units (2 each),
//   destination: the same,
//   size, last-write time, creation time (8 each), attributes (4),
//   folder flag (1), captured flag (1)
// that is 40 bytes plus 2 per code unit. The number of entries travels with
// the plan, not in the file. Written and read through 8192-byte buffers,
// strictly in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "copyplan/copy_plan_file_entry.h"
#include "platform/file_handle.h"

namespace tx::copyplan {

inline constexpr std::string_view kPlanMagic{"TXPLAN2\0", 8};
inline constexpr std::size_t kPlanBufferBytes = 8192;
inline constexpr std::uint64_t kPlanEntryFixedBytes = 40;
// The longest path the reader takes. The writer refuses longer ones, so a
// plan it wrote never fails half-way through a copy.
inline constexpr std::size_t kMaxPlanPathUnits = 65536;

// An entry with its paths in the file's form, made once for the size check
// and the write.
struct EncodedPlanEntry {
  const CopyPlanEntry* entry = nullptr;
  std::u16string source;
  std::u16string destination;
  std::uint64_t size = 0;  // bytes in the file
};

// "Copy plan contains a path that is too long to encode" for a path of more
// than kMaxPlanPathUnits code units.
Result<EncodedPlanEntry> encode_plan_entry(const CopyPlanEntry& entry);
Result<std::uint64_t> encoded_entry_size(const CopyPlanEntry& entry);

// A file written through an 8192-byte buffer. Failures are the system's,
// without a text; callers name their step.
class PlanFileOutput {
 public:
  explicit PlanFileOutput(platform::FileHandle file) : file_(std::move(file)) {
    buffer_.reserve(kPlanBufferBytes);
  }
  Result<void> write(std::string_view bytes);
  // Writes what is buffered and closes the file.
  Result<void> finish();

 private:
  Result<void> flush();

  platform::FileHandle file_;
  std::string buffer_;
};

// "Failed to write copy plan: {}".
Result<void> write_plan_magic(PlanFileOutput& out);
Result<void> write_plan_entry(PlanFileOutput& out, const EncodedPlanEntry& encoded);

// A file read through an 8192-byte buffer. A read that ends early fails as
// Corrupt with the text "unexpected end of file".
class PlanFileInput {
 public:
  explicit PlanFileInput(platform::FileHandle file) : file_(std::move(file)) {}
  // Back to the file's first byte, for a second reading.
  Result<void> rewind();
  Result<void> read_exact(char* out, std::size_t count);
  // `count` UTF-16 code units, valid until the next call.
  Result<std::u16string_view> read_units(std::size_t count);

 private:
  platform::FileHandle file_;
  std::u16string units_;
  char buffer_[kPlanBufferBytes];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// "Failed to read copy plan header: {}", "Copy plan is invalid or corrupted".
Result<void> read_plan_magic(PlanFileInput& in);
// "Failed to read copy plan value: {}".
Result<std::uint32_t> read_copy_plan_value(PlanFileInput& in);
// "Failed to read copy plan snapshot: {}".
Result<std::uint64_t> read_copy_plan_snapshot(PlanFileInput& in);
// "Copy plan contains an invalid path length" above kMaxPlanPathUnits,
// "Failed to read copy plan path: {}".
Result<std::string> read_copy_plan_path(PlanFileInput& in);
// One entry: "Failed to read copy plan entry: {}", "Copy plan contains an
// unknown entry type", "Copy plan has an invalid non-Shell route", "Copy plan
// contains an unknown Shell route", and the texts of the field readers.
Result<CopyPlanEntry> read_plan_entry(PlanFileInput& in);

}  // namespace tx::copyplan
