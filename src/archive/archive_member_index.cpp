/*
 * Reads an archive's directory into memory and answers file lookups and folder listings from it.
 * The two factories fill the members in archive order, and finish() then builds the sorted
 * positions and the name map that children() and find_file() search. Failures met while reading
 * are stored instead of returned, and each question decides whether they matter to it. The lookup
 * maps and sorted positions all refer to members by position, so the member list must not change
 * after finish().
 */
#include "archive/archive_member_index.h"

#include <algorithm>

#include <fmt/format.h>

#include "archive/libarchive_reader.h"

namespace tx::archive {

void ArchiveMemberIndex::finish() {
  by_listed_.resize(members_.size());
  for (std::size_t i = 0; i < members_.size(); ++i) {
    by_listed_[i] = i;
    if (!members_[i].nameless) by_lookup_.emplace(members_[i].lookup, i);  // keeps the first of a name
  }
  // A stable sort leaves entries of equal name in archive order. children() depends on this
  // ordering for its binary search.
  std::stable_sort(by_listed_.begin(), by_listed_.end(),
                   [&](std::size_t a, std::size_t b) { return members_[a].listed < members_[b].listed; });
}

ArchiveMemberIndex ArchiveMemberIndex::of_zip(const ZipArchive& zip) {
  ArchiveMemberIndex index;
  index.kind_ = ArchiveKind::Zip;
  const std::uint64_t count = zip.entry_count();
  index.members_.reserve(count);
  // Each entry gets a member, even one that is nameless or unreadable, so a member's position
  // equals its ZIP index; find_file() passes that position on as the entry's index.
  for (std::uint64_t i = 0; i < count; ++i) {
    IndexedMember member;
    if (const char* name = zip.entry_name(i)) {
      member.lookup = name;
      std::ranges::replace(member.lookup, '\\', '/');
    } else {
      member.nameless = true;
    }
    auto info = zip.entry_info(i);
    if (info) {
      member.listed = archive_entry_name(info->name);
      member.size = info->size;
      // Moved last, because the name and size above are read from the same object.
      member.zip = std::move(*info);
    } else {
      // The first failure alone is kept for listings, while each member keeps its own so that
      // find_file() refuses just the unreadable ones.
      if (!index.listing_failure_) index.listing_failure_ = prefixed_error("Failed to read entry: ", info.error());
      member.zip_failure = info.error();
    }
    index.members_.push_back(std::move(member));
  }
  index.finish();
  return index;
}

ArchiveMemberIndex ArchiveMemberIndex::of_stream(StreamArchive& archive, ArchiveKind kind) {
  ArchiveMemberIndex index;
  index.kind_ = kind;
  const bool seven_zip = kind == ArchiveKind::SevenZip;
  for (;;) {
    auto entry = archive.next();
    // next() has three results: an error, an empty value at the end, or an entry. On an error the
    // entries already read stay, and finish() still runs so that they can be found.
    if (!entry) {
      index.listing_failure_ =
          prefixed_error(seven_zip ? "Failed to read 7z entries: " : "Failed to read RAR entry: ", entry.error());
      index.read_failure_ = seven_zip ? entry.error() : prefixed_error("Failed to read RAR entry: ", entry.error());
      break;
    }
    if (!*entry) break;
    IndexedMember member;
    member.lookup = (*entry)->name;
    member.listed = (*entry)->name;
    member.is_dir = (*entry)->is_dir;
    member.size = (*entry)->size;
    index.members_.push_back(std::move(member));
  }
  index.finish();
  return index;
}

std::optional<std::size_t> ArchiveMemberIndex::first_in(const FirstByName& names, const std::string& name) {
  const auto found = names.find(name);
  if (found == names.end()) return std::nullopt;
  return found->second;
}

Result<std::size_t> ArchiveMemberIndex::find_file(const std::string& member) const {
  // Exact names first; ZIP and RAR readers then try the name in any case.
  std::optional<std::size_t> found = first_in(by_lookup_, member);
  // With "Readme" stored before "README", asking for "README" finds that very entry, while
  // "readme" falls through to the folded map and takes the earlier "Readme".
  if (!found && kind_ != ArchiveKind::SevenZip) {
    // Built on the first miss, inside a const method, so lookups on one index must not run at the
    // same time.
    if (!by_folded_) {
      by_folded_.emplace();
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (!members_[i].nameless) by_folded_->emplace(unicode_lower(members_[i].lookup), i);
    }
    found = first_in(*by_folded_, unicode_lower(member));
  }
  switch (kind_) {
    case ArchiveKind::Zip:
      if (!found) return fail_text(ErrorKind::NotFound, fmt::format("File not found in archive: {}", member));
      if (members_[*found].zip_failure)
        return fail(entry_inspection_failure(*found, *members_[*found].zip_failure));
      return *found;
    case ArchiveKind::SevenZip:
      // The missing name may lie beyond the point where the header walk stopped, so the walk's
      // error is given instead of "not found".
      if (!found && read_failure_) return fail(*read_failure_);
      // A folder reads as an empty file there, which the copy takes for the folder.
      if (!found || members_[*found].is_dir)
        return fail_text(ErrorKind::NotFound, fmt::format("File not found in 7z: {}", member));
      return *found;
    case ArchiveKind::Rar:
      if (!found && read_failure_) return fail(*read_failure_);
      if (!found) return fail_text(ErrorKind::NotFound, fmt::format("File not found in RAR: {}", member));
      if (members_[*found].is_dir)
        return fail_text(ErrorKind::Invalid, fmt::format("RAR entry is a directory: {}", member));
      return *found;
  }
  return fail_text(ErrorKind::NotFound, fmt::format("File not found in archive: {}", member));
}

Result<std::vector<ArchiveListEntry>> ArchiveMemberIndex::children(const std::string& member) const {
  // One unreadable entry fails every listing, since its name, and so its folder, is unknown.
  if (listing_failure_) return fail(*listing_failure_);
  const std::string prefix = archive_listing_prefix(member);
  // The names under the prefix sit together in name order; the rows are
  // collected in the archive's order, as a walk would meet them.
  std::vector<std::size_t> under;
  // For "docs/" the search lands on "docs/a", passes "docs/b" and stops at "docsx". The root's
  // empty prefix starts at the first name and matches all of them.
  auto at = std::lower_bound(by_listed_.begin(), by_listed_.end(), prefix,
                             [&](std::size_t i, const std::string& p) { return members_[i].listed < p; });
  for (; at != by_listed_.end() && members_[*at].listed.starts_with(prefix); ++at) under.push_back(*at);
  std::sort(under.begin(), under.end());
  ListingCollector rows(prefix);
  const bool seven_zip = kind_ == ArchiveKind::SevenZip;
  for (const std::size_t i : under) {
    const IndexedMember& entry = members_[i];
    // of_zip() never sets is_dir, so ZIP rows are added without a folder flag.
    if (kind_ == ArchiveKind::Zip)
      rows.add(entry.listed, false, entry.size, {});
    else
      rows.add(entry.listed, entry.is_dir, entry.size, {}, seven_zip);
  }
  return rows.take_sorted();
}

}  // namespace tx::archive
