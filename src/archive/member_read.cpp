/*
 * Finds one archive member, going down through nested archives, and delivers it as bytes in
 * memory, as a held cache file or as a single page. resolve_nested_location walks to the innermost
 * archive, read_level picks the reader for its format, and that reader passes the entry to
 * deliver, which chooses the form. An ArchiveLevel owns the temporary copy or cache hold behind
 * its path, so it must outlive the reading of that archive. current_cache_file takes a shortcut
 * without opening the archive, and its cache path and stamp must be built just as deliver builds
 * them.
 */
#include "archive/member_read.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "archive/libarchive_reader.h"
#include "archive/preview_cache_bounds.h"
#include "archive/unpack_bounds.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Turns a failure of decoding into the branch's text.
using FailureText = std::function<Error(Error)>;

// The hold is null when the response carries bytes, and read_archive_member_page tells the two
// forms apart by it.
struct LevelRead {
  ArchiveFileResponse response;
  ArchiveStamp stamp;                // of the archive this level opened
  std::shared_ptr<CacheHold> hold;   // with a cache file: held for the caller
};

// A byte range of a member.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A page needs Delivery::CacheFile beside it: with BytesUpToLimit, deliver returns a small member
// whole before it looks at the page.
struct Wanted {
  Delivery delivery = Delivery::BytesUpToLimit;
  // With a cache file: a member the cache cannot take comes back as the
  // bytes of this range alone.
  std::optional<ByteRange> page;
};

FailureText prefixed(std::string prefix) {
  return [prefix = std::move(prefix)](Error error) { return prefixed_error(prefix, error); };
}
FailureText unchanged() {
  return [](Error error) { return error; };
}
// The cause is dropped and replaced by the code. `code` is kept as a view, so its text must
// outlive the returned function; the archive path is copied.
FailureText coded(std::string_view code, const std::string& archive) {
  return [code, archive](Error) { return coded_failure(code, archive); };
}

// The bounds' own texts pass through whatever the branch would say.
bool is_bound_failure(const Error& error) { return error.kind() == ErrorKind::TooLarge; }

// Holds references and a view into its caller's variables, so it must not outlive the reader call
// that builds it.
struct Delivered {
  const ArchiveLevel& level;
  std::string_view member;  // normalised, as found at this level
  ArchiveStamp stamp;
  const Wanted& wanted;
  CacheContent content = CacheContent::Plain;
};

Result<LevelRead> deliver_bytes(MemberSource& source, std::uint64_t declared, const Delivered& target,
                                const FailureText& memory_failure) {
  Bytes bytes;
  // The declared size comes from the archive, but deliver calls this only up to
  // kInMemoryMemberLimit, which bounds the reservation.
  bytes.reserve(static_cast<std::size_t>(declared));
  auto drained =
      drain_member(source, declared, target.member, [&](std::span<const std::uint8_t> piece) -> Result<void> {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return {};
      });
  if (!drained) return fail(is_bound_failure(drained.error()) ? drained.error() : memory_failure(drained.error()));
  return LevelRead{ArchiveFileResponse{ArchiveFileResponse::Bytes{std::move(bytes)}}, target.stamp, nullptr};
}

// The page's bytes alone, for a member the cache cannot take: decoding
// stops at the page's end, so a first page of a huge member costs little.
Result<LevelRead> deliver_page(MemberSource& source, std::uint64_t declared, std::uint64_t packed,
                               const Delivered& target, const FailureText& cache_failure) {
  // No free space is given, since a page is kept in memory and needs no room on disk.
  TX_TRY(check_unpack_size(target.member, declared, packed, std::nullopt));
  const ByteRange& page = *target.wanted.page;
  Bytes bytes;
  if (page.offset < declared) {
    // Taking the minimum with what is left avoids overflow in offset + length. With 100 bytes
    // declared, offset 90 and length 50 give end 100.
    const std::uint64_t end = page.offset + std::min(page.length, declared - page.offset);
    bytes.reserve(static_cast<std::size_t>(end - page.offset));
    std::uint64_t at = 0;
    const auto keep = [&](std::span<const std::uint8_t> piece) -> Result<void> {
      // Clips the piece to the page. For page 100 to 150 and pieces of 64 bytes, the first gives
      // from 100 and to 64, so nothing; the second (at 64) gives its bytes 36 to 64; the third (at
      // 128) its bytes 0 to 22. That makes 28 + 22 = 50.
      const std::uint64_t from = std::max(at, page.offset);
      const std::uint64_t to = std::min(at + piece.size(), end);
      if (from < to)
        bytes.insert(bytes.end(), piece.begin() + static_cast<std::ptrdiff_t>(from - at),
                     piece.begin() + static_cast<std::ptrdiff_t>(to - at));
      // The position advances for skipped pieces too, otherwise later ones would be placed too
      // early.
      at += piece.size();
      return {};
    };
    auto drained = drain_member_front(source, declared, target.member, keep, end);
    if (!drained) return fail(is_bound_failure(drained.error()) ? drained.error() : cache_failure(drained.error()));
  }
  return LevelRead{ArchiveFileResponse{ArchiveFileResponse::Bytes{std::move(bytes)}}, target.stamp, nullptr};
}

// Tries the forms in a fixed order: small members in memory if allowed, then a current cache file,
// then a page if the cache can't take the member, and last a new cache file. The two failure texts
// differ because memory and cache reads are reported differently.
Result<LevelRead> deliver(MemberSource& source, std::uint64_t declared, std::uint64_t packed,
                          const Delivered& target, const FailureText& memory_failure,
                          const FailureText& cache_failure) {
  const std::string_view entry = target.member;
  if (target.wanted.delivery == Delivery::BytesUpToLimit && declared <= kInMemoryMemberLimit)
    return deliver_bytes(source, declared, target, memory_failure);
  const ArchiveLevel& level = target.level;
  // The key is the outermost archive plus the chain of names: a.txt inside in.zip has the chain
  // "in.zip::" and the key part "in.zip::a.txt".
  const stdfs::path cache =
      TX_TRY(preview_cache_path(level.cache_archive, level.cache_chain + std::string(target.member)));
  // A nested archive is read from a copy or cache file with a stamp of its own, so currency is
  // judged by the outermost archive, the one whose change matters.
  const ArchiveStamp stamp = level.outer_stamp.value_or(target.stamp);
  const auto served = [&](CacheHold held) {
    return LevelRead{ArchiveFileResponse{ArchiveFileResponse::TempPath{cache.string()}}, target.stamp,
                     std::make_shared<CacheHold>(std::move(held))};
  };
  // The hold comes before the currency check, so the file judged current is still the one held
  // when it is served. In the other order it could be replaced in between.
  if (auto held = CacheHold::take(cache); held && cache_file_is_current(cache, stamp)) return served(std::move(*held));
  if (target.wanted.page && !fits_preview_cache(declared))
    return deliver_page(source, declared, packed, target, cache_failure);
  // Space is measured in the folder the cache file will go to, before the writer is created.
  TX_TRY(check_unpack_size(entry, declared, packed, free_space_at(cache.parent_path().c_str())));
  auto writer = CacheFileWriter::create(cache, declared, entry);
  // No room beside held files: nothing was decoded yet, so a page can
  // still be read through.
  if (!writer && target.wanted.page && is_bound_failure(writer.error()))
    return deliver_page(source, declared, packed, target, cache_failure);
  if (!writer) return fail(std::move(writer.error()));
  auto drained = drain_member(source, declared, entry,
                              [&](std::span<const std::uint8_t> piece) { return writer->write(piece); });
  // Returning here skips the commit, so a member that was decoded only in part is never stamped as
  // current.
  if (!drained) return fail(is_bound_failure(drained.error()) ? drained.error() : cache_failure(drained.error()));
  // A member reached through an inner archive may sit behind the outer
  // archive's password; only the full read, which asks for it again, serves it.
  return served(TX_TRY(writer->commit(stamp, level.outermost ? target.content : CacheContent::Protected)));
}

// Zip entry names may use backslashes; both sides are compared with forward slashes.
std::string slashed(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The exact pass covers all entries before letter case is ignored, so asking for "A.txt" finds it
// even when "a.txt" comes earlier. Within a pass the first match wins. `member` must already be
// normalised, as only the entry's name is converted here.
std::optional<std::uint64_t> find_zip_entry(const ZipArchive& zip, const std::string& member) {
  const std::uint64_t count = zip.entry_count();
  for (std::uint64_t i = 0; i < count; ++i)
    if (const char* name = zip.entry_name(i); name && slashed(name) == member) return i;
  const std::string lower = unicode_lower(member);
  for (std::uint64_t i = 0; i < count; ++i)
    if (const char* name = zip.entry_name(i); name && unicode_lower(slashed(name)) == lower) return i;
  return std::nullopt;
}

Result<LevelRead> read_zip_level(const ArchiveLevel& level, const std::string& member,
                                 const std::optional<std::string>& password, const Wanted& wanted) {
  auto zip = TX_TRY(ZipArchive::open(level.path));
  const auto index = find_zip_entry(zip, member);
  if (!index) return fail_text(ErrorKind::NotFound, fmt::format("File not found in archive: {}", member));
  auto info = zip.entry_info(*index);
  if (!info)
    return fail(entry_inspection_failure(*index, info.error()));
  const bool encrypted = info->encryption != ZIP_EM_NONE;
  // An empty password counts as none, so the caller is told one is required, not that it is wrong.
  if (encrypted && (!password || password->empty())) return fail(coded_failure(kPasswordRequired, level.path));
  auto source = zip.open_entry(*index, *info, encrypted ? password->c_str() : nullptr);
  if (!source)
    return fail(is_wrong_password(source.error()) ? coded_failure(kInvalidPassword, level.path) : source.error());
  // Protected content is marked in the cache, so current_cache_file, which accepts plain files
  // alone, doesn't hand it out without the password.
  const Delivered target{level, member, zip.stamp(), wanted,
                         encrypted ? CacheContent::Protected : CacheContent::Plain};
  // For such entries a wrong password shows up only as broken data, so a decoding failure is
  // reported as an invalid password. Size limit errors still keep their own text.
  const bool password_in_data = data_failure_is_wrong_password(*info);
  return deliver(**source, info->size, info->packed, target,
                 password_in_data ? coded(kInvalidPassword, level.path) : prefixed("Failed to read archive file: "),
                 password_in_data ? coded(kInvalidPassword, level.path) : prefixed("Failed to extract large file: "));
}

// Entries are met in archive order and compared exactly, with no second pass ignoring case as Zip
// and RAR have. This reader takes no password.
Result<LevelRead> read_7z_level(const ArchiveLevel& level, const std::string& member, const Wanted& wanted) {
  auto opened = StreamArchive::open(level.path, ArchiveKind::SevenZip);
  if (!opened) return fail(prefixed_error("Failed to open 7z: ", opened.error()));
  for (;;) {
    auto entry = TX_TRY(opened->next());
    if (!entry) return fail_text(ErrorKind::NotFound, fmt::format("File not found in 7z: {}", member));
    if (entry->name != member) continue;
    auto source = opened->content();
    const Delivered target{level, member, opened->stamp(), wanted};
    // 7z packs entries together, so no packed size of one entry exists.
    return deliver(*source, entry->size, entry->size, target, unchanged(), prefixed("7z extraction failed: "));
  }
}

// One pass over the RAR headers, names compared as `same` says.
Result<LevelRead> rar_pass(const ArchiveLevel& level, const std::string& member, const Wanted& wanted,
                           const std::function<bool(const std::string&)>& same) {
  auto opened = StreamArchive::open(level.path, ArchiveKind::Rar);
  if (!opened) return fail(prefixed_error("Failed to open RAR: ", opened.error()));
  for (;;) {
    auto entry = opened->next();
    if (!entry) return fail(prefixed_error("Failed to read RAR entry: ", entry.error()));
    if (!*entry) return fail_text(ErrorKind::NotFound, fmt::format("File not found in RAR: {}", member));
    if (!same((*entry)->name)) {
      // Skipping is an explicit step, so a failure while passing over an entry gets its own text.
      if (auto skipped = opened->skip(); !skipped)
        return fail(prefixed_error("Failed to skip RAR entry: ", skipped.error()));
      continue;
    }
    if ((*entry)->is_dir)
      return fail_text(ErrorKind::Invalid, fmt::format("RAR entry is a directory: {}", member));
    auto source = opened->content();
    const Delivered target{level, member, opened->stamp(), wanted};
    return deliver(*source, (*entry)->size, (*entry)->size, target, prefixed("Failed to read RAR file: "),
                   prefixed("RAR extraction failed: "));
  }
}

// Each pass opens the archive anew. The second runs after any failure of the first, and if it
// fails too, the error of the exact pass is returned, since that one concerns the name as it was
// asked for.
Result<LevelRead> read_rar_member(const ArchiveLevel& level, const std::string& member, const Wanted& wanted) {
  auto exact = rar_pass(level, member, wanted, [&](const std::string& name) { return name == member; });
  if (exact) return exact;
  const std::string lower = unicode_lower(member);
  auto folded = rar_pass(level, member, wanted, [&](const std::string& name) { return unicode_lower(name) == lower; });
  if (folded) return folded;
  return exact;
}

// The password reaches the Zip reader alone; the other two formats are read without one.
Result<LevelRead> read_level(const ArchiveLevel& level, const std::string& member,
                             const std::optional<std::string>& password, const Wanted& wanted) {
  switch (level.kind) {
    case ArchiveKind::SevenZip:
      return read_7z_level(level, member, wanted);
    case ArchiveKind::Rar:
      return read_rar_member(level, member, wanted);
    case ArchiveKind::Zip:
      break;
  }
  return read_zip_level(level, member, password, wanted);
}

// The last member of a location, through every archive on the way.
Result<LevelRead> read_located_member(const std::string& archive_path, const std::string& member,
                                      const std::optional<std::string>& password, const Wanted& wanted) {
  // `located` has to stay alive until read_level returns: it owns the copy or the hold behind the
  // path being read.
  auto located = TX_TRY(resolve_nested_location(archive_path, member, password));
  const std::string normalized = normalize_member_path(located.member);
  // The password belongs to the outermost archive, so nested ones are read without it.
  return read_level(located.level, normalized, located.level.outermost ? password : std::nullopt, wanted);
}

}  // namespace

// Counts separators plus one: "in.zip::a.txt" has two segments, and a plain name has one. The kind
// is TooLarge, so it is treated as a bound failure.
Result<void> check_nesting_depth(std::string_view member) {
  std::size_t segments = 1;
  for (std::size_t at = member.find(kArchiveSeparator); at != std::string_view::npos;
       at = member.find(kArchiveSeparator, at + kArchiveSeparator.size()))
    ++segments;
  if (segments > kMaxMemberLevels) return fail_text(ErrorKind::TooLarge, "Archive nesting exceeds 16 levels");
  return {};
}

// For "in.zip::sub.7z::a.txt" the first round reads in.zip and the second reads sub.7z out of it.
// The result is the level of sub.7z with the chain "in.zip::sub.7z::" and the member a.txt.
// Without a separator the loop doesn't run and the level is the given archive itself. The depth is
// checked first, so a chain that is too long costs no reading.
Result<LevelMember> resolve_nested_location(const std::string& archive_path, const std::string& member,
                                            const std::optional<std::string>& password) {
  TX_TRY(check_nesting_depth(member));
  LevelMember at;
  at.level.path = archive_path;
  at.level.kind = archive_kind_of(archive_path);
  at.level.cache_archive = archive_path;
  at.member = member;
  while (auto split = split_archive_location(at.member)) {
    const std::string outer = normalize_member_path(split->archive);
    // The nested archive is wanted whole, so no page is asked for. Up to the memory limit it comes
    // as bytes, otherwise as a cache file.
    auto read = TX_TRY(read_level(at.level, outer, at.level.outermost ? password : std::nullopt,
                                  Wanted{Delivery::BytesUpToLimit, std::nullopt}));
    const std::string extension = member_extension(outer);
    ArchiveLevel next;
    next.kind = archive_kind_of("x." + extension);
    next.outermost = false;
    next.cache_archive = at.level.cache_archive;
    next.cache_chain = at.level.cache_chain + outer + std::string(kArchiveSeparator);
    // Set on the first step down from the outermost archive's stamp, then carried along unchanged.
    next.outer_stamp = at.level.outer_stamp.value_or(read.stamp);
    // The readers open archives by path, so bytes in memory are written to a temporary copy, which
    // the level then owns.
    if (auto* bytes = std::get_if<ArchiveFileResponse::Bytes>(&read.response.content)) {
      auto copy = TX_TRY(NestedCopy::write(extension, bytes->data, outer));
      next.path = copy.path();
      next.copy = std::make_shared<NestedCopy>(std::move(copy));
    } else {
      next.path = std::get<ArchiveFileResponse::TempPath>(read.response.content).path;
      // The hold moves into the level, so the cache file stays in place while it is read as an
      // archive.
      next.hold = std::move(read.hold);
    }
    at.level = std::move(next);  // the previous copy, read through, goes here
    // The final member is left as it was given; read_located_member normalises it.
    at.member = std::move(split->member);
  }
  return at;
}

// The hold ends with this call, so a returned cache path comes without one;
// read_archive_member_page is the variant that passes the hold on.
Result<ArchiveFileResponse> read_archive_member(const std::string& archive_path, const std::string& member,
                                                const std::optional<std::string>& password, Delivery delivery) {
  auto read = TX_TRY(read_located_member(archive_path, member, password, Wanted{delivery, std::nullopt}));
  return std::move(read.response);
}

// Asking for a cache file even for small members lets later pages come from the cache. Bytes come
// back only when the cache can't take the member, and they are then already cut to the page.
Result<MemberPage> read_archive_member_page(const std::string& archive_path, const std::string& member,
                                            const std::optional<std::string>& password, std::uint64_t offset,
                                            std::uint64_t length) {
  auto read = TX_TRY(read_located_member(archive_path, member, password,
                                         Wanted{Delivery::CacheFile, ByteRange{offset, length}}));
  if (read.hold) return MemberPage{std::move(read.hold), {}};
  return MemberPage{nullptr, std::move(std::get<ArchiveFileResponse::Bytes>(read.response.content).data)};
}

// Every failure gives none, not an error: the caller then does the full read, which reports what
// is wrong.
std::optional<CacheHold> current_cache_file(const std::string& archive_path, const std::string& member) {
  if (!check_nesting_depth(member)) return std::nullopt;
  struct stat info {};
  if (::stat(archive_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // Must agree with the stamp the readers take from the opened archive, or no cache file would
  // ever be found current.
  const ArchiveStamp stamp{static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  std::string chain;
  std::string_view rest = member;
  for (;;) {
    const std::size_t at = rest.find(kArchiveSeparator);
    // Each segment is normalised separately, as resolve_nested_location does, so both arrive at
    // the same key. Without a further separator, `at` is npos and substr takes the whole rest.
    chain += normalize_member_path(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    chain += kArchiveSeparator;
    rest.remove_prefix(at + kArchiveSeparator.size());
  }
  auto cache = preview_cache_path(archive_path, chain);
  if (!cache) return std::nullopt;
  auto held = CacheHold::take(*cache);
  // plain_only passes over files committed as Protected. deliver marks members of nested archives
  // that way too, so they also go through the full read.
  if (!held || !cache_file_is_current(*cache, stamp, /*plain_only=*/true)) return std::nullopt;
  return held;
}

}  // namespace tx::archive
