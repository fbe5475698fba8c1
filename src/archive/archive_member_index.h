// The directory of one archive read once, for work that looks up and lists
// many of its members: each lookup answers as reading that member would, and
// each listing as listing that folder would, without reading the directory
// (or, for 7z and RAR, walking the headers) again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archive_location.h"
#include "archive/listing_rows.h"
#include "archive/zip_reader.h"

namespace tx::archive {

class StreamArchive;

struct IndexedMember {
  std::string lookup;  // what a member path is compared with (ZIP: the stored name, slashes turned)
  std::string listed;  // the name listings show
  bool nameless = false;  // ZIP: a name libzip cannot give, found by no path
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<ZipEntryInfo> zip;  // ZIP: the entry's data, absent when unreadable
  std::optional<Error> zip_failure;  // ZIP: why it is unreadable
};

class ArchiveMemberIndex {
 public:
  static ArchiveMemberIndex of_zip(const ZipArchive& zip);
  // Walks the headers to the end; a failure on the way is kept and answers
  // every question the entries before it cannot.
  static ArchiveMemberIndex of_stream(StreamArchive& archive, ArchiveKind kind);

  ArchiveKind kind() const { return kind_; }
  const std::vector<IndexedMember>& members() const { return members_; }

  // The position of the member a read of `member` (normalised) would take
  // as a file, or the read's failure: kind NotFound when nothing is there
  // or it is a 7z folder, "RAR entry is a directory: {}" for a RAR one.
  Result<std::size_t> find_file(const std::string& member) const;

  // The rows `read_archive` gives for `member` (the path inside this
  // archive), with the listing's failure texts.
  Result<std::vector<ArchiveListEntry>> children(const std::string& member) const;

 private:
  void finish();
  using FirstByName = std::unordered_map<std::string, std::size_t>;
  static std::optional<std::size_t> first_in(const FirstByName& names, const std::string& name);

  ArchiveKind kind_ = ArchiveKind::Zip;
  std::vector<IndexedMember> members_;
  std::vector<std::size_t> by_listed_;  // positions sorted by listed name
  FirstByName by_lookup_;               // the first position of each name
  mutable std::optional<FirstByName> by_folded_;  // the same in lower case, made when first needed
  std::optional<Error> listing_failure_;
  std::optional<Error> read_failure_;   // 7z, RAR: the header walk ended early
};

}  // namespace tx::archive
