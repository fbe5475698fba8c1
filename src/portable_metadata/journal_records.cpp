/*
 * Converts snapshots and file outcomes to their stored JSON texts and back. Parsing goes through
 * one helper that turns a JSON error into a failed Result, and history rows use a codec of their
 * own for their fixed length.
 */
#include "portable_metadata/journal_records.h"

#include <fmt/format.h>

namespace tx::portable_metadata {

namespace {

constexpr std::string_view kHistoryTuple = "a tuple of size 4";

// Only json::Error becomes an Invalid failure; another exception, such as one for lack of memory,
// passes through.
template <class T>
Result<T> read_stored_text(std::string_view text) {
  try {
    return json::from_text<T>(text);
  } catch (const json::Error& error) {
    return fail_text(ErrorKind::Invalid, error.what());
  }
}

}  // namespace

void HistoryVersionCodec::read(json::Reader& reader, HistoryVersion& out) {
  if (reader.peek() != json::ValueKind::Array) json::fail_invalid_type(reader, kHistoryTuple);
  reader.begin_array();
  // Filled apart from `out`, so an array that fails halfway leaves the caller's value unchanged.
  HistoryVersion value;
  for (std::size_t index = 0; index < value.size(); ++index) {
    // `index` equals the number of elements already read: an array of two texts fails with
    // "invalid length 2, expected a tuple of size 4".
    if (!reader.next_element()) reader.fail(fmt::format("invalid length {}, expected {}", index, kHistoryTuple));
    json::Codec<std::string>::read(reader, value[index]);
  }
  reader.end_fixed_array();
  out = std::move(value);
}

void HistoryVersionCodec::write(json::Writer& writer, const HistoryVersion& value) {
  writer.begin_array();
  for (const auto& text : value) writer.string(text);
  writer.end_array();
}

std::string serialize_snapshot_list(const std::vector<Snapshot>& snapshots) { return json::to_text(snapshots); }

Result<std::vector<Snapshot>> parse_snapshot_list(std::string_view text) {
  return read_stored_text<std::vector<Snapshot>>(text);
}

std::string write_file_outcome(const FileOutcome& outcome) { return json::to_text(outcome); }

Result<FileOutcome> read_file_outcome(std::string_view text) { return read_stored_text<FileOutcome>(text); }

}  // namespace tx::portable_metadata
