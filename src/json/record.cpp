/*
 * Reads a struct from a JSON object or array and writes it back as an object, driven by a table of
 * type-erased field descriptors. read_record picks the form from the kind of the next value, and
 * each field's own read function then stores into the record through the untyped pointer. The
 * record must already hold its defaults, because fields absent from the input are left untouched.
 * A failure can leave it half filled, which is why Codec<R>::read fills a local record and moves
 * it out only on success.
 */
#include "json/record.h"

#include <bitset>
#include <vector>

#include <fmt/format.h>

#include "json/messages.h"

namespace tx::json {
namespace {

using FilledFields = std::bitset<kMaxRecordFields>;

// Keys usually arrive in declaration order (text the program wrote itself), so
// the field after the previous match is tried before the whole table.
std::size_t find_field(std::span<const FieldDesc> fields, std::string_view key, std::size_t hint) {
  // The hint is one past the last match, so after the final field it equals fields.size() and the
  // bounds check must come first.
  if (hint < fields.size() && fields[hint].key == key) return hint;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    if (fields[index].key == key) return index;
  }
  return fields.size();
}

[[noreturn]] void fail_unknown_field(Reader& reader, const RecordSchema& schema, std::string_view key) {
  std::vector<std::string_view> keys;
  keys.reserve(schema.fields.size());
  for (const FieldDesc& field : schema.fields) keys.push_back(field.key);
  reader.fail(fmt::format("unknown field `{}`, expected {}", key,
                          detail::expected_names(keys, "there are no fields")));
}

void read_from_object(Reader& reader, const RecordSchema& schema, void* record) {
  // One bit per field index; record_schema refuses at compile time a table larger than the set.
  FilledFields filled;
  std::string key;
  std::size_t hint = 0;
  reader.begin_object();
  while (reader.next_key(key)) {
    const std::size_t index = find_field(schema.fields, key, hint);
    if (index == schema.fields.size()) {
      if (schema.strict) fail_unknown_field(reader, schema, key);
      reader.skip_value();
      continue;
    }
    // Tested before the field is read, so a repeated key fails instead of overwriting the first
    // value. Repeats of undeclared keys in a non-strict record are just skipped.
    if (filled[index]) reader.fail(fmt::format("duplicate field `{}`", key));
    const FieldDesc& field = schema.fields[index];
    field.read(field.spec, reader, record);
    filled[index] = true;
    hint = index + 1;
  }
  // Only Required fields must appear here. An Optional one may be absent in the object form,
  // though not in the array form.
  for (std::size_t index = 0; index < schema.fields.size(); ++index) {
    if (!filled[index] && schema.fields[index].presence == Presence::Required) {
      reader.fail(fmt::format("missing field `{}`", schema.fields[index].key));
    }
  }
}

void read_from_array(Reader& reader, const RecordSchema& schema, void* record) {
  const std::size_t count = schema.fields.size();
  reader.begin_array();
  for (std::size_t index = 0; index < count; ++index) {
    if (reader.next_element()) {
      const FieldDesc& field = schema.fields[index];
      field.read(field.spec, reader, record);
      continue;
    }
    // The array ended: defaulted fields keep their defaults, and the first
    // field that has none is the missing element.
    for (std::size_t missing = index; missing < count; ++missing) {
      // The reported length is the position of the missing field, not the number of elements
      // received. With three fields and one element, if field 1 is defaulted and field 2 is
      // required, the message says length 2.
      if (schema.fields[missing].presence != Presence::Defaulted) {
        reader.fail(fmt::format("invalid length {}, expected struct {} with {} element{}", missing,
                                schema.name, count, count == 1 ? "" : "s"));
      }
    }
    return;
  }
  // Reached only when all fields took an element, so the array still has to be closed.
  reader.end_fixed_array();
}

}  // namespace

void read_record(Reader& reader, const RecordSchema& schema, void* record) {
  switch (reader.peek()) {
    case ValueKind::Object:
      read_from_object(reader, schema, record);
      return;
    case ValueKind::Array:
      read_from_array(reader, schema, record);
      return;
    default:
      fail_invalid_type(reader, fmt::format("struct {}", schema.name));
  }
}

void write_record(Writer& writer, const RecordSchema& schema, const void* record) {
  const auto write_field = [&](const FieldDesc& field) {
    // Must come before the key is written, since a key without a value would break the object.
    // has_value is true for members that are not optionals, so the flag has no effect on them.
    if (field.omit_when_absent && !field.has_value(field.spec, record)) return;
    writer.key(field.key);
    field.write(field.spec, writer, record);
  };
  writer.begin_object();
  if (writer.key_order() == KeyOrder::Bytes) {
    for (const std::uint16_t index : schema.byte_order) write_field(schema.fields[index]);
  } else {
    for (const FieldDesc& field : schema.fields) write_field(field);
  }
  writer.end_object();
}

}  // namespace tx::json
