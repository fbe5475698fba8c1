// Small records and enums that exercise every presence, kind and error path
// of the codec.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tx::json::testing {

// Declares plain structs and enums, then tells the JSON codec how to map them through
// specialisations of EnumTraits and RecordTraits. An enum's traits list its names by position. A
// record's traits pair JSON keys with member pointers and mark them required, optional or
// defaulted. Calls such as to_text and from_text find these traits by type alone, so a test only
// has to name the record. The specialisations stand after the testing namespace closes, because
// they must be declared in a namespace that encloses the primary template.
enum class Color { Red, DarkBlue, LightGreen };
enum class Switch { On, Off };

// A lenient record with every presence.
struct Settings {
  std::string name;
  std::optional<std::string> nickname;
  // The initialisers here and on retries show up in written text: Settings{.name = "n"} gives
  // "enabled":true and "retries":3.
  bool enabled = true;
  std::uint32_t retries = 3;
  // Has the same type as nickname, and differs only in its traits, which leave the key out when
  // the value is absent. Keep the declaration order, since the writer test's designated
  // initialisers must follow it.
  std::optional<std::string> comment;
  std::vector<std::string> tags;
  // AllKinds holds a Settings, so its own defaulted comparison would be deleted without this one.
  friend bool operator==(const Settings&, const Settings&) = default;
};

// All three fields are required and the record is strict, so it has no default to fall back on.
struct ReleasePin {
  std::string id;
  std::string version;
  std::string sha256;
  friend bool operator==(const ReleasePin&, const ReleasePin&) = default;
};

struct FetchRequest {
  std::string url;
  std::optional<std::string> accept;
};

struct MediaPath {
  std::string path;
};

// Its first two fields have defaults, so the array form reports the third.
struct ShareRequest {
  bool allow_upload = false;
  bool read_only = false;
  // Required by the traits although a default-built record holds an empty list, which is written
  // as [].
  std::vector<std::string> paths;
  std::optional<Ipv4Address> address;
  std::optional<std::string> pin;
};

struct AllKinds {
  // Written as a number and not as a character, as with the byte list [1,2] in the writer test.
  std::uint8_t small = 0;
  std::uint16_t port = 0;
  std::uint32_t count = 0;
  std::uint64_t big = 0;
  // Same C++ type as big, so the type cannot select a different codec; the traits name one
  // explicitly.
  std::uint64_t bytes = 0;
  std::int32_t offset = 0;
  std::int64_t stamp = 0;
  double ratio = 0;
  bool flag = false;
  Ipv4Address address;
  Color color = Color::Red;
  std::vector<std::uint32_t> list;
  // The map iterates by key, so insertion order is lost, and std::less<> permits lookup by
  // string_view without building a string.
  std::map<std::string, std::int64_t, std::less<>> map;
  std::pair<std::string, std::uint64_t> pair;
  Value extra;
  Settings nested;
  friend bool operator==(const AllKinds&, const AllKinds&) = default;
};

}  // namespace tx::json::testing

template <>
struct tx::json::EnumTraits<tx::json::testing::Color> {
  // Position is the sole link to the enumerators: index 1 is DarkBlue, hence "dark-blue".
  // Reordering either list alone would silently swap names. The elements are spelled as
  // string_view because bare literals would make this an array of const char*.
  static constexpr std::array names{std::string_view{"red"}, std::string_view{"dark-blue"},
                                    std::string_view{"lightGreen"}};
};

template <>
struct tx::json::EnumTraits<tx::json::testing::Switch> {
  static constexpr std::array names{std::string_view{"on"}, std::string_view{"off"}};
};

template <>
struct tx::json::RecordTraits<tx::json::testing::Settings> {
  using R = tx::json::testing::Settings;
  static constexpr std::string_view name = "Settings";
  static constexpr bool strict = false;
  // Tuple order is the order of the written keys. With both optionals empty the text still has
  // "nickname":null but no "comment" key.
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      optional("nickname", &R::nickname),
      defaulted("enabled", &R::enabled),
      defaulted("retries", &R::retries),
      optional("comment", &R::comment).omitted_when_absent(),
      defaulted("tags", &R::tags),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::ReleasePin> {
  using R = tx::json::testing::ReleasePin;
  static constexpr std::string_view name = "ReleasePin";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("version", &R::version),
      required("sha256", &R::sha256),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::FetchRequest> {
  using R = tx::json::testing::FetchRequest;
  static constexpr std::string_view name = "FetchRequest";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      required("url", &R::url),
      optional("accept", &R::accept),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::MediaPath> {
  using R = tx::json::testing::MediaPath;
  static constexpr std::string_view name = "MediaPath";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct tx::json::RecordTraits<tx::json::testing::ShareRequest> {
  using R = tx::json::testing::ShareRequest;
  static constexpr std::string_view name = "ShareRequest";
  static constexpr bool strict = false;
  // The key strings decide the JSON spelling, so allow_upload appears as "allowUpload"; renaming a
  // member leaves the text unchanged.
  static constexpr auto fields = std::tuple{
      defaulted("allowUpload", &R::allow_upload),
      defaulted("readOnly", &R::read_only),
      required("paths", &R::paths),
      optional("address", &R::address),
      optional("pin", &R::pin),
  };
};

template <>
struct tx::json::RecordTraits<tx::json::testing::AllKinds> {
  using R = tx::json::testing::AllKinds;
  static constexpr std::string_view name = "AllKinds";
  static constexpr bool strict = false;
  // Covers the members of AllKinds one by one; a member added there stays out of the JSON until it
  // is listed here as well.
  static constexpr auto fields = std::tuple{
      required("small", &R::small),
      required("port", &R::port),
      required("count", &R::count),
      required("big", &R::big),
      required<UsizeCodec>("bytes", &R::bytes),
      required("offset", &R::offset),
      required("stamp", &R::stamp),
      required("ratio", &R::ratio),
      required("flag", &R::flag),
      required("address", &R::address),
      required("color", &R::color),
      required("list", &R::list),
      required("map", &R::map),
      required("pair", &R::pair),
      required("extra", &R::extra),
      required("nested", &R::nested),
  };
};
