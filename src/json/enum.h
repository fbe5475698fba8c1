// Enums without data: each case has one fixed JSON name. Declare
//
//   enum class ConflictPolicy { Overwrite, Skip };   // values 0..N-1
//   template <> struct tx::json::EnumTraits<ConflictPolicy> {
//     static constexpr std::array names{std::string_view{"overwrite"}, std::string_view{"skip"}};
//   };
//
// A case reads from its name, or from an object whose only key is the name
// and whose value is null; it is written as its name.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "json/codec.h"

namespace tx::json {

template <class E>
struct EnumTraits;

template <class E>
concept JsonEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

namespace detail {
// The index of the case named at the cursor; fails with the enum texts.
std::size_t read_enum_index(Reader& reader, std::span<const std::string_view> names);
}  // namespace detail

template <JsonEnum E>
struct Codec<E> {
  static void read(Reader& reader, E& out) {
    out = static_cast<E>(detail::read_enum_index(reader, EnumTraits<E>::names));
  }
  static void write(Writer& writer, E value) {
    writer.string(EnumTraits<E>::names[static_cast<std::size_t>(value)]);
  }
};

template <JsonEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

}  // namespace tx::json
