// Replies of the archive commands: the listing, the integrity test, a file
// read out of an archive, and the publications interrupted by a crash. The
// native side only writes them.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json/json.h"

namespace tx::records {

// One entry of the `read_archive` listing.
struct ArchiveListEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;
};

// Reply of `test_archive`.
struct ArchiveTestResult {
  std::string archive_type;
  std::uint64_t entries_tested = 0;
  std::uint64_t bytes_tested = 0;
  std::vector<std::string> warnings;
};

// Reply of `read_archive_file`: small files travel in the reply, larger ones
// through a temporary file. Written as {"type": ..., "data": ...}.
struct ArchiveFileResponse {
  struct Bytes {
    std::vector<std::uint8_t> data;
  };
  struct TempPath {
    std::string path;
  };
  std::variant<Bytes, TempPath> content;
};

// One interrupted archive publication found at start-up; `id` is what
// `resolve_archive_recovery` takes.
struct ArchiveRecoveryIssue {
  std::string id;
  std::string destination;
  bool restored = false;
  bool can_restore = false;
};

}  // namespace tx::records

template <>
struct tx::json::RecordTraits<tx::records::ArchiveListEntry> {
  using R = tx::records::ArchiveListEntry;
  static constexpr std::string_view name = "ArchiveListEntry";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("name", &R::name),
      required("is_dir", &R::is_dir),
      required("size", &R::size),
      required("modified", &R::modified),
  };
};

template <>
struct tx::json::RecordTraits<tx::records::ArchiveTestResult> {
  using R = tx::records::ArchiveTestResult;
  static constexpr std::string_view name = "ArchiveTestResult";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("archive_type", &R::archive_type),
      required<UsizeCodec>("entries_tested", &R::entries_tested),
      required<UsizeCodec>("bytes_tested", &R::bytes_tested),
      required("warnings", &R::warnings),
  };
};

// Written only: the interface never sends a file response back.
template <>
struct tx::json::Codec<tx::records::ArchiveFileResponse> {
  static void write(Writer& writer, const tx::records::ArchiveFileResponse& response);
};

template <>
struct tx::json::RecordTraits<tx::records::ArchiveRecoveryIssue> {
  using R = tx::records::ArchiveRecoveryIssue;
  static constexpr std::string_view name = "ArchiveRecoveryIssue";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("destination", &R::destination),
      required("restored", &R::restored),
      required("canRestore", &R::can_restore),
  };
};
