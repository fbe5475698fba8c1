// What a local path named when it was recorded: the queue pins one identity
// per local object of an entry so that, when the entry is claimed, a path that
// now names another object is noticed. Header only: the platform layer fills
// these records without linking the records library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/conversions.h"
#include "json/json.h"

namespace tx::records {

// Told from the directory attribute and the reparse tag; the texts are those
// the identities carry and the copy engine shows in its messages.
enum class LocalObjectKind : std::uint8_t {
  RegularFile,
  RegularDirectory,
  SymlinkFile,
  SymlinkDirectory,
  Junction,
  CloudFile,
  CloudDirectory,
  OtherReparseFile,
  OtherReparseDirectory,
};

// Windows file attribute bits and reparse tags that the identities carry.
inline constexpr std::uint32_t kFileAttributeReadonly = 0x1;
inline constexpr std::uint32_t kFileAttributeHidden = 0x2;
inline constexpr std::uint32_t kFileAttributeDirectory = 0x10;
inline constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kReparseTagCloud = 0x9000001A;
// Cloud placeholders vary these bits of the tag.
inline constexpr std::uint32_t kReparseTagCloudVariantBits = 0xF000;

// `reparse_tag` is absent for an object that is not a reparse point.
constexpr LocalObjectKind classify_local_object(bool is_directory,
                                                std::optional<std::uint32_t> reparse_tag) {
  using enum LocalObjectKind;
  if (!reparse_tag) return is_directory ? RegularDirectory : RegularFile;
  if (*reparse_tag == kReparseTagSymlink) return is_directory ? SymlinkDirectory : SymlinkFile;
  if (*reparse_tag == kReparseTagMountPoint && is_directory) return Junction;
  if ((*reparse_tag & ~kReparseTagCloudVariantBits) == kReparseTagCloud) {
    return is_directory ? CloudDirectory : CloudFile;
  }
  return is_directory ? OtherReparseDirectory : OtherReparseFile;
}

// Only symbolic links and junctions carry a link target.
constexpr bool carries_link_target(LocalObjectKind kind) {
  return kind == LocalObjectKind::SymlinkFile || kind == LocalObjectKind::SymlinkDirectory ||
         kind == LocalObjectKind::Junction;
}

inline constexpr std::size_t kFileIdBytes = 16;
using FileId = std::array<std::uint8_t, kFileIdBytes>;

struct LocalObjectIdentity {
  std::uint64_t volume_serial = 0;
  FileId file_id{};
  std::uint64_t size = 0;
  std::uint64_t last_write_time = 0;  // Windows file time: 100 ns ticks since 1601
  std::uint32_t attributes = 0;
  // A `LocalObjectKind` text when written by us; any text read is kept as is.
  std::string object_kind;
  std::optional<std::uint32_t> reparse_tag;
  std::optional<std::string> link_target;
  friend bool operator==(const LocalObjectIdentity&, const LocalObjectIdentity&) = default;
};

// The 128-bit file identifier: an array of exactly 16 integers 0..255.
struct FileIdCodec {
  static constexpr std::string_view kExpected = "an array of length 16";

  static void read(json::Reader& reader, FileId& out) {
    if (reader.peek() != json::ValueKind::Array) json::fail_invalid_type(reader, kExpected);
    reader.begin_array();
    FileId bytes{};
    for (std::size_t index = 0; index < bytes.size(); ++index) {
      if (!reader.next_element()) {
        reader.fail("invalid length " + std::to_string(index) + ", expected " +
                    std::string(kExpected));
      }
      json::Codec<std::uint8_t>::read(reader, bytes[index]);
    }
    reader.end_fixed_array();
    out = bytes;
  }

  static void write(json::Writer& writer, const FileId& bytes) {
    writer.begin_array();
    for (const std::uint8_t byte : bytes) writer.unsigned_integer(byte);
    writer.end_array();
  }
};

// As the queue keeps it: a JSON value, keys in byte order.
inline json::Value local_object_identity_to_json(const LocalObjectIdentity& identity) {
  return json::to_json_value(identity);
}

}  // namespace tx::records

template <>
struct tx::json::EnumTraits<tx::records::LocalObjectKind> {
  static constexpr std::array names{
      std::string_view{"regular-file"},
      std::string_view{"regular-directory"},
      std::string_view{"symlink-file"},
      std::string_view{"symlink-directory"},
      std::string_view{"junction"},
      std::string_view{"cloud-file"},
      std::string_view{"cloud-directory"},
      std::string_view{"other-reparse-file"},
      std::string_view{"other-reparse-directory"},
  };
};

template <>
struct tx::json::RecordTraits<tx::records::LocalObjectIdentity> {
  using R = tx::records::LocalObjectIdentity;
  static constexpr std::string_view name = "LocalObjectIdentity";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("volume_serial", &R::volume_serial),
      required<tx::records::FileIdCodec>("file_id", &R::file_id),
      required("size", &R::size),
      required("last_write_time", &R::last_write_time),
      required("attributes", &R::attributes),
      required("object_kind", &R::object_kind),
      optional("reparse_tag", &R::reparse_tag),
      optional("link_target", &R::link_target),
  };
};
