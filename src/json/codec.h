// Codec<T>: how one kind of value is read through a Reader and written through
// a Writer. Primitives, containers and free-form values are defined here;
// records (record.h) and enums (enum.h) plug into the same template.
//
// A codec is a type with
//   static void read(Reader&, T&);
//   static void write(Writer&, const T&);
// A field may name a codec other than Codec<T> (UsizeCodec for counts).
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tx::json {

template <class T>
struct Codec;

namespace detail {
// Range-checked integer reads: a float or another kind is an invalid type, an
// integer outside [min, max] an invalid value; `expected` names the width.
std::uint64_t read_unsigned_at_most(Reader& reader, std::uint64_t max, std::string_view expected);
std::int64_t read_signed_between(Reader& reader, std::int64_t min, std::int64_t max,
                                 std::string_view expected);
}  // namespace detail

template <class T, std::string_view const& Name>
struct IntegerCodec {
  static void read(Reader& reader, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      out = static_cast<T>(
          detail::read_unsigned_at_most(reader, std::numeric_limits<T>::max(), Name));
    } else {
      out = static_cast<T>(detail::read_signed_between(reader, std::numeric_limits<T>::min(),
                                                       std::numeric_limits<T>::max(), Name));
    }
  }
  static void write(Writer& writer, T value) {
    if constexpr (std::is_unsigned_v<T>) {
      writer.unsigned_integer(value);
    } else {
      writer.signed_integer(value);
    }
  }
};

namespace names {
inline constexpr std::string_view u8 = "u8";
inline constexpr std::string_view u16 = "u16";
inline constexpr std::string_view u32 = "u32";
inline constexpr std::string_view u64 = "u64";
inline constexpr std::string_view usize = "usize";
inline constexpr std::string_view i32 = "i32";
inline constexpr std::string_view i64 = "i64";
}  // namespace names

template <> struct Codec<std::uint8_t> : IntegerCodec<std::uint8_t, names::u8> {};
template <> struct Codec<std::uint16_t> : IntegerCodec<std::uint16_t, names::u16> {};
template <> struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, names::u32> {};
template <> struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, names::u64> {};
template <> struct Codec<std::int32_t> : IntegerCodec<std::int32_t, names::i32> {};
template <> struct Codec<std::int64_t> : IntegerCodec<std::int64_t, names::i64> {};
// A count of items or bytes: an unsigned 64-bit integer named "usize" in errors.
using UsizeCodec = IntegerCodec<std::uint64_t, names::usize>;

template <> struct Codec<bool> {
  static void read(Reader& reader, bool& out);
  static void write(Writer& writer, bool value) { writer.boolean(value); }
};

// "f64": accepts integers and floats.
template <> struct Codec<double> {
  static void read(Reader& reader, double& out);
  static void write(Writer& writer, double value) { writer.floating(value); }
};

template <> struct Codec<std::string> {
  static void read(Reader& reader, std::string& out);
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

// A file system path given as text. A NUL byte is refused here, at the edge,
// before anything reaches the kernel: no POSIX path holds one, and the
// kernel would stop reading at it and name another item.
struct PathCodec {
  static void read(Reader& reader, std::string& out);
  static void write(Writer& writer, const std::string& value) { writer.string(value); }
};
// A free-form value: anything, null included, copied deeply.
template <> struct Codec<Value> {
  static void read(Reader& reader, Value& out) { out = reader.read_value(); }
  static void write(Writer& writer, const Value& value) { writer.value(value); }
};

// An IPv4 address written as dotted-quad text.
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};
template <> struct Codec<Ipv4Address> {
  static void read(Reader& reader, Ipv4Address& out);
  static void write(Writer& writer, const Ipv4Address& value);
};

// null means no value; anything else is read by the inner codec.
template <class Inner>
struct OptionalCodec {
  template <class T>
  static void read(Reader& reader, std::optional<T>& out) {
    if (reader.peek() == ValueKind::Null) {
      reader.read_null();
      out.reset();
      return;
    }
    T value{};
    Inner::read(reader, value);
    out = std::move(value);
  }
  template <class T>
  static void write(Writer& writer, const std::optional<T>& value) {
    if (value) {
      Inner::write(writer, *value);
    } else {
      writer.null();
    }
  }
};
template <class T> struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

namespace detail {
// Both fail with an invalid type when the value is not an array/object.
void begin_sequence(Reader& reader);
void begin_map(Reader& reader);
}  // namespace detail

// "a sequence"; the first failing element ends the read (no index reported).
template <class Inner>
struct VectorCodec {
  template <class T>
  static void read(Reader& reader, std::vector<T>& out) {
    if constexpr (std::is_same_v<T, std::uint8_t> && std::is_same_v<Inner, Codec<std::uint8_t>>) {
      // Each element of a packed list is a byte already: taken whole.
      if (const auto* bytes = reader.take_packed_bytes()) {
        out.assign(bytes->begin(), bytes->end());
        return;
      }
    }
    detail::begin_sequence(reader);
    std::vector<T> items;
    while (reader.next_element()) {
      T item{};
      Inner::read(reader, item);
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
  template <class T>
  static void write(Writer& writer, const std::vector<T>& items) {
    writer.begin_array();
    for (const auto& item : items) Inner::write(writer, item);
    writer.end_array();
  }
};
template <class T> struct Codec<std::vector<T>> : VectorCodec<Codec<T>> {};
// Several paths, each read as PathCodec reads one.
using PathListCodec = VectorCodec<PathCodec>;

// "a map" keyed by text; written in key order. A repeated key in text keeps
// its last value.
template <class Inner>
struct MapCodec {
  template <class T>
  static void read(Reader& reader, std::map<std::string, T, std::less<>>& out) {
    detail::begin_map(reader);
    std::map<std::string, T, std::less<>> entries;
    std::string key;
    while (reader.next_key(key)) {
      T item{};
      Inner::read(reader, item);
      entries.insert_or_assign(key, std::move(item));
    }
    out = std::move(entries);
  }
  template <class T>
  static void write(Writer& writer, const std::map<std::string, T, std::less<>>& entries) {
    writer.begin_object();
    for (const auto& [key, item] : entries) {
      writer.key(key);
      Inner::write(writer, item);
    }
    writer.end_object();
  }
};
template <class T> struct Codec<std::map<std::string, T, std::less<>>> : MapCodec<Codec<T>> {};

namespace detail {
// A pair is a two-element array ("a tuple of size 2"): a shorter array fails
// with "invalid length {index}", a longer one like any fixed-length array.
void begin_pair(Reader& reader);
void next_pair_element(Reader& reader, std::size_t index);
void end_pair(Reader& reader);
}  // namespace detail

// A pair of values kept together, written as a two-element array.
template <class A, class B>
struct Codec<std::pair<A, B>> {
  static void read(Reader& reader, std::pair<A, B>& out) {
    detail::begin_pair(reader);
    std::pair<A, B> value{};
    detail::next_pair_element(reader, 0);
    Codec<A>::read(reader, value.first);
    detail::next_pair_element(reader, 1);
    Codec<B>::read(reader, value.second);
    detail::end_pair(reader);
    out = std::move(value);
  }
  static void write(Writer& writer, const std::pair<A, B>& value) {
    writer.begin_array();
    Codec<A>::write(writer, value.first);
    Codec<B>::write(writer, value.second);
    writer.end_array();
  }
};

}  // namespace tx::json
