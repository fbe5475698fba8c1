/*
 * Lists one folder level of an archive by feeding every entry to a ListingCollector, which is set
 * up with the member prefix and hands back the sorted rows. read_archive first resolves nested
 * locations to the innermost archive, then picks the ZIP reader or the streaming reader by its
 * kind. A read error ends the listing without returning the rows gathered so far.
 */
#include "archive/archive_listing.h"

#include <fmt/format.h>

#include "archive/libarchive_reader.h"
#include "archive/member_read.h"

namespace tx::archive {

namespace {

Result<std::vector<ArchiveListEntry>> list_zip_entries(const std::string& path, ListingCollector rows) {
  const auto zip = TX_TRY(ZipArchive::open(path));
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = zip.entry_info(i);
    if (!info) return fail(prefixed_error("Failed to read entry: ", info.error()));
    std::string modified;
    // An entry without a DOS time keeps an empty string as its modification time.
    if (info->dos_time) modified = format_zip_timestamp(info->dos_time->first, info->dos_time->second);
    // False stands where the streaming branch passes is_dir, so for ZIP entries the name is the
    // only sign of a folder the collector gets.
    rows.add(archive_entry_name(info->name), false, info->size, std::move(modified));
  }
  return rows.take_sorted();
}

// Any kind other than SevenZip is worded as RAR in the errors, so ZIP archives must be sent to the
// other reader beforehand.
Result<std::vector<ArchiveListEntry>> list_stream_entries(const std::string& path, ArchiveKind kind,
                                                          ListingCollector rows) {
  const bool seven_zip = kind == ArchiveKind::SevenZip;
  auto opened = StreamArchive::open(path, kind);
  if (!opened) return fail(prefixed_error(seven_zip ? "Failed to open 7z: " : "Failed to open RAR: ", opened.error()));
  for (;;) {
    auto entry = opened->next();
    if (!entry)
      return fail(prefixed_error(seven_zip ? "Failed to read 7z entries: " : "Failed to read RAR entry: ", entry.error()));
    // next() has three answers: an error, handled above, an empty value at the end of the archive,
    // and an entry.
    if (!*entry) break;
    // The empty argument is the modification time, so rows from 7z and RAR archives carry none.
    rows.add((*entry)->name, (*entry)->is_dir, (*entry)->size, {}, seven_zip);
  }
  return rows.take_sorted();
}

}  // namespace

// The 7z branch on its own, for a caller that already holds the file.
Result<std::vector<ArchiveListEntry>> list_7z_entries(const std::string& archive_path, const std::string& member) {
  // Opens the path as it stands, without resolving nested locations, so it must name the 7z file
  // itself.
  return list_stream_entries(archive_path, ArchiveKind::SevenZip, ListingCollector(archive_listing_prefix(member)));
}

Result<std::vector<ArchiveListEntry>> read_archive(const std::string& archive_path, const std::string& member) {
  // Inner archives are read without a password.
  const auto located = TX_TRY(resolve_nested_location(archive_path, member, std::nullopt));
  // The prefix comes from the resolved member, which is relative to the innermost archive, not
  // from the argument, which may lead through several. The resolved location stays in scope until
  // the rows are complete, as the file being read may be an unpacked inner archive.
  ListingCollector rows(archive_listing_prefix(located.member));
  // There is no default, so a compiler's enum warning can point here when a kind is added; an
  // unlisted kind would fall through to the streaming reader.
  switch (located.level.kind) {
    case ArchiveKind::Zip:
      return list_zip_entries(located.level.path, std::move(rows));
    case ArchiveKind::SevenZip:
    case ArchiveKind::Rar:
      break;
  }
  return list_stream_entries(located.level.path, located.level.kind, std::move(rows));
}

}  // namespace tx::archive
