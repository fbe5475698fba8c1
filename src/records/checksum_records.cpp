/*
 * Thin wrappers that tie the checksum records to the JSON layer; the field rules sit in the
 * header's RecordTraits.
 */
#include "records/checksum_records.h"

#include "records/record_field_reading.h"

namespace tx::records {

void serialize_checksum_result(const ChecksumResult& result, std::string& out) {
  json::append_text(out, result);
}

std::string serialize_checksum_reply(ChecksumResult result) { return json::to_text(result); }

ChecksumResult read_checksum_result(const json::Value& value) {
  return json::from_value<ChecksumResult>(value);
}

// The nested results follow the ChecksumResult traits, so changing those fields also changes what
// a request accepts.
SaveManifestRequest read_save_manifest_request(const json::Value& value) {
  return json::from_value<SaveManifestRequest>(value);
}

std::optional<std::size_t> identify_checksum_result_field(std::string_view key) {
  return find_field_position<ChecksumResult>(key);
}

}  // namespace tx::records
