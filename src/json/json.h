// The codec's entry points: read any codec type from a parsed value or from
// JSON text, and write it as compact or indented text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/codec.h"
#include "json/enum.h"
#include "json/error.h"
#include "json/record.h"

namespace tx::json {

// Reads from a parsed value (IPC arguments): keys in byte order, no position.
template <class T, class C = Codec<T>>
T from_value(const Value& value) {
  ValueReader reader(value);
  T out{};
  C::read(reader, out);
  return out;
}

// The same read where a refusal is a value: the codec's text, kind Invalid.
template <class T, class C = Codec<T>>
tx::Result<T> try_from_value(const Value& value) {
  try {
    return from_value<T, C>(value);
  } catch (const json::Error& error) {
    return tx::fail_text(tx::ErrorKind::Invalid, error.what());
  }
}

// Reads from stored text: keys in text order, duplicates refused, errors end
// with " at line {} column {}"; nothing but white space may follow the value.
template <class T, class C = Codec<T>>
T from_text(std::string_view text) {
  TextReader reader(text);
  T out{};
  C::read(reader, out);
  reader.finish();
  return out;
}

template <class T, class C = Codec<T>>
std::string to_text(const T& value, Style style = Style::Compact) {
  std::string out;
  out.reserve(128);
  Writer writer(out, style);
  C::write(writer, value);
  return out;
}

// Compact text with every object's keys ascending by their bytes, written
// straight from the value: the form in which equal values are equal text.
template <class T, class C = Codec<T>>
std::string to_canonical_text(const T& value) {
  std::string out;
  out.reserve(512);
  Writer writer(out, Style::Compact, KeyOrder::Bytes);
  C::write(writer, value);
  return out;
}

template <class T, class C = Codec<T>>
void append_text(std::string& out, const T& value) {
  Writer writer(out);
  C::write(writer, value);
}

// Parses text into a free-form value (sorted keys, last duplicate wins).
Value parse_value(std::string_view text);

}  // namespace tx::json
