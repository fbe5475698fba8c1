/*
 * Turns plan entries into the manifest's bytes and back, through buffered files. Writing takes two
 * steps: encode_plan_entry converts the paths and works out the size, so a caller can test a limit
 * first, and write_plan_entry then emits that many bytes. Reading starts with read_plan_magic and
 * takes the fields in the order they were written; nothing separates entries, so one field read at
 * the wrong width would shift everything after it. The file classes return bare failures, and the
 * functions above them add the name of the step.
 */
#include "copyplan/copy_plan_file_format.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "copyplan/copy_plan_file_path.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

// Largest values the reader accepts. The writer stores the enum values unchecked, so a kind added
// above these bounds would be written but refused on reading.
constexpr std::uint8_t kLastRoute = 3;
constexpr std::uint8_t kLastSpecialKind = 5;

// "{what}: {detail}", the detail being the system's text or, for a file that
// ends early, the reader's own.
Error plan_step_failure(std::string_view what, Error error) {
  if (error.os_code() != 0) return platform::os_failure(what, std::move(error));
  // Built before error is moved from, because it reads error's text.
  std::string text = fmt::format("{}: {}", what, error.text());
  return std::move(error).with_fixed_text(std::move(text));
}

template <class Value>
Result<Value> read_little_endian(PlanFileInput& in, std::string_view what) {
  unsigned char bytes[sizeof(Value)];
  if (auto read = in.read_exact(reinterpret_cast<char*>(bytes), sizeof bytes); !read)
    return std::unexpected(plan_step_failure(what, std::move(read).error()));
  Value value = 0;
  // Starts with the last byte, the most significant one: bytes 34 12 give 0x12 first, then 0x1200
  // | 0x34 = 0x1234.
  for (std::size_t at = sizeof(Value); at-- > 0;) value = static_cast<Value>((value << 8) | bytes[at]);
  return value;
}

template <class Value>
void append_little_endian(std::string& out, Value value) {
  for (std::size_t at = 0; at < sizeof(Value); ++at)
    out.push_back(static_cast<char>((value >> (8 * at)) & 0xFF));
}

// The count is in code units, not bytes. It fits 32 bits because encode_plan_entry has already
// refused longer paths.
void append_path(std::string& out, const std::u16string& units) {
  append_little_endian(out, static_cast<std::uint32_t>(units.size()));
  // On a little-endian host the units in memory already have the file's byte order and are
  // appended in one piece.
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(char16_t));
  } else {
    for (const char16_t unit : units) append_little_endian(out, static_cast<std::uint16_t>(unit));
  }
}

Result<std::uint8_t> read_entry_byte(PlanFileInput& in, std::string_view what) {
  return read_little_endian<std::uint8_t>(in, what);
}

}  // namespace

// The result points at `entry` instead of copying it, so the entry must outlive the encoding.
Result<EncodedPlanEntry> encode_plan_entry(const CopyPlanEntry& entry) {
  EncodedPlanEntry encoded{&entry, path_to_plan_units(entry.source),
                           path_to_plan_units(entry.destination), 0};
  // The limit counts code units, so a character beyond U+FFFF counts twice. A path of exactly
  // kMaxPlanPathUnits passes here and in the reader.
  if (encoded.source.size() > kMaxPlanPathUnits || encoded.destination.size() > kMaxPlanPathUnits)
    return fail_text(ErrorKind::TooLarge, "Copy plan contains a path that is too long to encode");
  // Paths of 3 and 5 units give 40 + 2 * 8 = 56 bytes.
  encoded.size = kPlanEntryFixedBytes + 2 * (encoded.source.size() + encoded.destination.size());
  return encoded;
}

Result<std::uint64_t> encoded_entry_size(const CopyPlanEntry& entry) {
  return TX_TRY(encode_plan_entry(entry)).size;
}

Result<void> PlanFileOutput::write(std::string_view bytes) {
  // Older bytes go out first, which keeps the file in order. With 8000 bytes buffered, 192 more
  // still fit, while 300 more cause a flush and are then buffered alone. A piece of 8192 bytes or
  // more finds the buffer empty after this line and is written directly.
  if (buffer_.size() + bytes.size() > kPlanBufferBytes) TX_TRY(flush());
  if (bytes.size() >= kPlanBufferBytes) return platform::write_all(file_.get(), bytes);
  buffer_.append(bytes);
  return {};
}

Result<void> PlanFileOutput::flush() {
  if (buffer_.empty()) return {};
  TX_TRY(platform::write_all(file_.get(), buffer_));
  buffer_.clear();
  return {};
}

// The flush must come before the close. The close's own result is passed on too, since a file
// system may report a failed write only then.
Result<void> PlanFileOutput::finish() {
  TX_TRY(flush());
  return file_.close();
}

Result<void> write_plan_magic(PlanFileOutput& out) {
  if (auto written = out.write(kPlanMagic); !written)
    return std::unexpected(plan_step_failure("Failed to write copy plan", std::move(written).error()));
  return {};
}

// The fixed 40 bytes are 2 for route and special kind, 4 + 4 for the path counts, 24 for size and
// times, 4 for attributes and 2 for the flags. A field added here must also be read at the same
// place in read_plan_entry and counted in kPlanEntryFixedBytes, or the size check no longer
// matches the file.
Result<void> write_plan_entry(PlanFileOutput& out, const EncodedPlanEntry& encoded) {
  const CopyPlanEntry& entry = *encoded.entry;
  std::string bytes;
  bytes.reserve(encoded.size);
  bytes.push_back(static_cast<char>(entry.kind));
  bytes.push_back(static_cast<char>(entry.special));
  append_path(bytes, encoded.source);
  append_path(bytes, encoded.destination);
  append_little_endian(bytes, entry.snapshot.size);
  append_little_endian(bytes, entry.snapshot.last_write_time);
  append_little_endian(bytes, entry.snapshot.creation_time);
  append_little_endian(bytes, entry.snapshot.attributes);
  bytes.push_back(entry.snapshot.is_directory ? 1 : 0);
  bytes.push_back(entry.snapshot.captured ? 1 : 0);
  if (auto written = out.write(bytes); !written)
    return std::unexpected(plan_step_failure("Failed to write copy plan", std::move(written).error()));
  return {};
}

Result<void> PlanFileInput::rewind() {
  if (::lseek(file_.get(), 0, SEEK_SET) < 0) return fail_errno(errno);
  // Empties the buffer as well; otherwise the next read would deliver bytes left over from the old
  // position.
  begin_ = 0;
  end_ = 0;
  return {};
}

Result<void> PlanFileInput::read_exact(char* out, std::size_t count) {
  while (count > 0) {
    // Refills only when the buffer is used up, so a value may span two fills: with 3 bytes left
    // and 8 wanted, 3 are copied, the buffer is refilled and the other 5 follow.
    if (begin_ == end_) {
      const ssize_t got = ::read(file_.get(), buffer_, sizeof buffer_);
      if (got < 0) {
        // A signal interrupted the read before it delivered anything, so it is simply repeated.
        if (errno == EINTR) continue;
        return fail_errno(errno);
      }
      // The end of the file is an error only while bytes are still wanted; a count of 0 succeeds
      // without reading.
      if (got == 0) return fail_text(ErrorKind::Corrupt, "unexpected end of file");
      begin_ = 0;
      end_ = static_cast<std::size_t>(got);
    }
    const std::size_t step = std::min(count, end_ - begin_);
    std::memcpy(out, buffer_ + begin_, step);
    begin_ += step;
    out += step;
    count -= step;
  }
  return {};
}

Result<std::u16string_view> PlanFileInput::read_units(std::size_t count) {
  units_.resize(count);
  TX_TRY(read_exact(reinterpret_cast<char*>(units_.data()), count * sizeof(char16_t)));
  if constexpr (std::endian::native == std::endian::big) {
    for (char16_t& unit : units_) unit = static_cast<char16_t>(std::byteswap(static_cast<std::uint16_t>(unit)));
  }
  return std::u16string_view(units_);
}

Result<void> read_plan_magic(PlanFileInput& in) {
  char magic[kPlanMagic.size()];
  if (auto read = in.read_exact(magic, sizeof magic); !read)
    return std::unexpected(plan_step_failure("Failed to read copy plan header", std::move(read).error()));
  // All 8 bytes are compared, the closing NUL included.
  if (std::string_view(magic, sizeof magic) != kPlanMagic)
    return fail_text(ErrorKind::Corrupt, "Copy plan is invalid or corrupted");
  return {};
}

Result<std::uint32_t> read_copy_plan_value(PlanFileInput& in) {
  return read_little_endian<std::uint32_t>(in, "Failed to read copy plan value");
}

Result<std::uint64_t> read_copy_plan_snapshot(PlanFileInput& in) {
  return read_little_endian<std::uint64_t>(in, "Failed to read copy plan snapshot");
}

Result<std::string> read_copy_plan_path(PlanFileInput& in) {
  constexpr std::string_view kWhat = "Failed to read copy plan path";
  const auto length = TX_TRY(read_little_endian<std::uint32_t>(in, kWhat));
  // Tested before read_units sizes its buffer, since a damaged 32-bit count could otherwise ask
  // for nearly 8 GiB.
  if (length > kMaxPlanPathUnits)
    return fail_text(ErrorKind::Corrupt, "Copy plan contains an invalid path length");
  auto units = in.read_units(length);
  if (!units) return std::unexpected(plan_step_failure(kWhat, std::move(units).error()));
  // Converted at once, because the view lies in a buffer that the next path read overwrites.
  return path_from_plan_units(*units);
}

Result<CopyPlanEntry> read_plan_entry(PlanFileInput& in) {
  constexpr std::string_view kEntryWhat = "Failed to read copy plan entry";
  const std::uint8_t route = TX_TRY(read_entry_byte(in, kEntryWhat));
  const std::uint8_t special = TX_TRY(read_entry_byte(in, kEntryWhat));
  if (route > kLastRoute) return fail_text(ErrorKind::Corrupt, "Copy plan contains an unknown entry type");
  const auto kind = static_cast<CopyPlanEntryKind>(route);
  // Route and special kind must agree: the special byte is 0 for every other route and 1 to 5 for
  // Special. Both are tested before the paths are read.
  if (kind != CopyPlanEntryKind::Special && special != 0)
    return fail_text(ErrorKind::Corrupt, "Copy plan has an invalid non-Shell route");
  if (kind == CopyPlanEntryKind::Special && (special == 0 || special > kLastSpecialKind))
    return fail_text(ErrorKind::Corrupt, "Copy plan contains an unknown Shell route");

  CopyPlanEntry entry;
  entry.kind = kind;
  entry.special = static_cast<SpecialEntryKind>(special);
  entry.source = TX_TRY(read_copy_plan_path(in));
  entry.destination = TX_TRY(read_copy_plan_path(in));
  entry.snapshot.size = TX_TRY(read_copy_plan_snapshot(in));
  entry.snapshot.last_write_time = TX_TRY(read_copy_plan_snapshot(in));
  entry.snapshot.creation_time = TX_TRY(read_copy_plan_snapshot(in));
  entry.snapshot.attributes = TX_TRY(read_copy_plan_value(in));
  constexpr std::string_view kFlagWhat = "Failed to read copy plan snapshot";
  // Any nonzero byte counts as true; the writer stores 1 or 0.
  entry.snapshot.is_directory = TX_TRY(read_entry_byte(in, kFlagWhat)) != 0;
  entry.snapshot.captured = TX_TRY(read_entry_byte(in, kFlagWhat)) != 0;
  return entry;
}

}  // namespace tx::copyplan
