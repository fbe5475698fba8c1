// Records: a struct and, beside it, one field table. One generic engine
// (record.cpp) reads every record from an object or an array and writes it
// as an object in declaration order.
//
//   struct ShareRequest { bool allow_upload = false; std::vector<std::string> paths;
//                         std::optional<std::string> pin; std::uint64_t count = 0; };
//   template <> struct tx::json::RecordTraits<ShareRequest> {
//     static constexpr std::string_view name = "ShareRequest";
//     static constexpr bool strict = false;                 // refuse undeclared keys?
//     static constexpr auto fields = std::tuple{
//         defaulted("allowUpload", &ShareRequest::allow_upload),  // default = member initialiser
//         required("paths", &ShareRequest::paths),
//         optional("pin", &ShareRequest::pin).omitted_when_absent(),
//         required<UsizeCodec>("count", &ShareRequest::count),
//     };
//   };
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "json/codec.h"

namespace tx::json {

enum class Presence : std::uint8_t {
  Required,   // absent fails "missing field `{}`"; null only for free-form values
  Optional,   // std::optional member: absent or null is no value
  Defaulted,  // absent takes the member initialiser's value (also in the array form)
};

template <class R, class M, class C>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  Presence presence;
  bool omit_when_absent = false;

  // An optional field without a value is left out of the written object.
  constexpr FieldSpec omitted_when_absent() const {
    FieldSpec copy = *this;
    copy.omit_when_absent = true;
    return copy;
  }
};

template <class C = void, class R, class M>
constexpr auto required(std::string_view key, M R::*member) {
  using Use = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldSpec<R, M, Use>{key, member, Presence::Required};
}

template <class C = void, class R, class M>
constexpr auto optional(std::string_view key, std::optional<M> R::*member) {
  using Use = std::conditional_t<std::is_void_v<C>, Codec<std::optional<M>>, OptionalCodec<C>>;
  return FieldSpec<R, std::optional<M>, Use>{key, member, Presence::Optional};
}

template <class C = void, class R, class M>
constexpr auto defaulted(std::string_view key, M R::*member) {
  using Use = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return FieldSpec<R, M, Use>{key, member, Presence::Defaulted};
}

// The type-erased form of one field that the engine works with.
struct FieldDesc {
  std::string_view key;
  Presence presence;
  bool omit_when_absent;
  const void* spec;
  void (*read)(const void* spec, Reader& reader, void* record);
  void (*write)(const void* spec, Writer& writer, const void* record);
  bool (*has_value)(const void* spec, const void* record);  // false for an empty optional
};

struct RecordSchema {
  std::string_view name;
  bool strict;
  std::span<const FieldDesc> fields;
  // Indices into `fields`, ascending by key bytes (KeyOrder::Bytes).
  std::span<const std::uint16_t> byte_order;
};

// Algorithms A and B: an object or an array into *record (already holding the
// defaults); any other kind fails with "invalid type: {}, expected struct {}".
void read_record(Reader& reader, const RecordSchema& schema, void* record);
void write_record(Writer& writer, const RecordSchema& schema, const void* record);

template <class R>
struct RecordTraits;

// The reader tracks filled fields in a fixed bit set of this size.
inline constexpr std::size_t kMaxRecordFields = 256;

template <class R>
concept JsonRecord = requires {
  RecordTraits<R>::name;
  RecordTraits<R>::fields;
};

namespace detail {

template <class R, class M, class C>
FieldDesc describe_field(const FieldSpec<R, M, C>& spec) {
  using Spec = FieldSpec<R, M, C>;
  return FieldDesc{
      spec.key,
      spec.presence,
      spec.omit_when_absent,
      &spec,
      [](const void* s, Reader& reader, void* record) {
        const auto& field = *static_cast<const Spec*>(s);
        C::read(reader, static_cast<R*>(record)->*field.member);
      },
      [](const void* s, Writer& writer, const void* record) {
        const auto& field = *static_cast<const Spec*>(s);
        C::write(writer, static_cast<const R*>(record)->*field.member);
      },
      [](const void* s, const void* record) {
        if constexpr (requires(const M& m) { m.has_value(); }) {
          const auto& field = *static_cast<const Spec*>(s);
          return (static_cast<const R*>(record)->*field.member).has_value();
        } else {
          return true;
        }
      },
  };
}

template <std::size_t N>
std::array<std::uint16_t, N> byte_order_of(const std::array<FieldDesc, N>& fields) {
  std::array<std::uint16_t, N> order{};
  for (std::size_t index = 0; index < N; ++index) order[index] = static_cast<std::uint16_t>(index);
  std::sort(order.begin(), order.end(), [&fields](std::uint16_t left, std::uint16_t right) {
    return fields[left].key < fields[right].key;
  });
  return order;
}

}  // namespace detail

template <JsonRecord R>
const RecordSchema& record_schema() {
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(RecordTraits<R>::fields)>> <=
                    kMaxRecordFields,
                "a record has more fields than the reader tracks");
  static const auto fields = std::apply(
      [](const auto&... spec) {
        return std::array<FieldDesc, sizeof...(spec)>{detail::describe_field(spec)...};
      },
      RecordTraits<R>::fields);
  static const auto byte_order = detail::byte_order_of(fields);
  static const RecordSchema schema{RecordTraits<R>::name, RecordTraits<R>::strict, fields,
                                   byte_order};
  return schema;
}

template <JsonRecord R>
struct Codec<R> {
  static void read(Reader& reader, R& out) {
    R record{};
    read_record(reader, record_schema<R>(), &record);
    out = std::move(record);
  }
  static void write(Writer& writer, const R& record) {
    write_record(writer, record_schema<R>(), &record);
  }
};

}  // namespace tx::json
