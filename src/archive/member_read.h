// Reading one member of an archive, through any depth of archives stored in
// archives: small members come back as bytes, large ones as a file in the
// preview cache, and a member larger than the cache may hold is refused, or
// for a page read through without a file. Every level runs in the calling
// (blocking) thread; no level waits on another task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive_location.h"
#include "archive/preview_cache.h"
#include "archive/zip_reader.h"
#include "records/archive_reply_records.h"

namespace tx::archive {

using records::ArchiveFileResponse;

// Members up to this size travel in the reply; larger ones as a file.
inline constexpr std::uint64_t kInMemoryMemberLimit = 52'428'800;
// Member levels a location may pass through ("a.zip::1::2::…::16").
inline constexpr std::size_t kMaxMemberLevels = 16;

enum class Delivery {
  BytesUpToLimit,  // bytes up to the limit, a cache file above it
  CacheFile,       // always a cache file: for paging through a member
};

// Blocking. The password opens encrypted ZIP members of the outermost
// archive only.
Result<ArchiveFileResponse> read_archive_member(const std::string& archive_path, const std::string& member,
                                                const std::optional<std::string>& password,
                                                Delivery delivery = Delivery::BytesUpToLimit);

// Bytes [offset, offset + length) of a member, for a reader that pages
// through it: the whole member as a held cache file, which later pages read
// again; or, when the cache cannot take the member, the page's bytes alone
// (cut at the member's end), decoded no further than the page goes.
struct MemberPage {
  std::shared_ptr<CacheHold> file;
  std::vector<std::uint8_t> bytes;  // without a file
};
Result<MemberPage> read_archive_member_page(const std::string& archive_path, const std::string& member,
                                            const std::optional<std::string>& password, std::uint64_t offset,
                                            std::uint64_t length);

// One archive of a location, ready to be read or listed: the outermost one,
// or an inner one unpacked from its parent (a one-off copy, or the parent
// member's preview cache file when it was large).
struct ArchiveLevel {
  std::string path;  // the file to open; also the path in coded error texts
  ArchiveKind kind = ArchiveKind::Zip;
  bool outermost = true;
  // Cache files of members found here are named by the outermost archive
  // and the chain of members that leads here (each followed by "::"), and
  // checked against the outermost archive's stamp: one-off copies have
  // fresh names, and their names would never find a cache file again.
  std::string cache_archive;
  std::string cache_chain;
  std::optional<ArchiveStamp> outer_stamp;
  std::shared_ptr<NestedCopy> copy;  // removed when the last holder goes
  std::shared_ptr<CacheHold> hold;   // the parent member's cache file, while read
};

struct LevelMember {
  ArchiveLevel level;
  std::string member;  // the member path inside `level`, without "::"
};

// Unpacks every archive on the way to the last member path; nothing to do
// for a location without nesting.
Result<LevelMember> resolve_nested_location(const std::string& archive_path, const std::string& member,
                                            const std::optional<std::string>& password);

// Counts the member levels; more than 16 fail with "Archive nesting exceeds
// 16 levels".
Result<void> check_nesting_depth(std::string_view member);

// The preview cache file of a location as it stands now, held, when one is
// current and needed no password: paging reads use it without opening the
// archive.
std::optional<CacheHold> current_cache_file(const std::string& archive_path, const std::string& member);

}  // namespace tx::archive
