/*
 * Sizes up an archive copy before it runs and reports on it while it does. The counting pass sorts
 * sources into archive members and local paths and adds both into one pair of totals, refusing
 * source archives that cannot be copied from. Those totals later come back inside a CopyProgress,
 * where a zero byte total switches the report to fractions of a file. Progress and pausing both
 * depend on an operation id.
 */
#include "archive/archive_copy_support.h"

#include <algorithm>
#include <filesystem>

#include "archive/archive_edit_rules.h"
#include "archive/archive_location.h"
#include "archive/zip_reader.h"
#include "core/app.h"
#include "operations/operation_events.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace {

// A file whose size cannot be read still counts as a file, but adds no bytes.
std::uint64_t size_or_zero(const std::filesystem::directory_entry& entry) {
  std::error_code error;
  const auto size = entry.file_size(error);
  return error ? 0 : size;
}

void count_local(const std::string& source, CopyCounts& counts) {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::directory_entry entry(source, error);
  if (error) return;
  if (entry.is_regular_file(error)) {
    ++counts.files;
    counts.bytes += size_or_zero(entry);
    return;
  }
  // is_directory follows links, so the second test is what keeps a linked folder from being
  // walked.
  if (!entry.is_directory(error) || entry.is_symlink(error)) return;
  // An error while advancing ends the walk without failing the count, and what was added so far
  // stays in the totals.
  for (fs::recursive_directory_iterator walk(source, fs::directory_options::skip_permission_denied, error), end;
       !error && walk != end; walk.increment(error)) {
    // Kept apart from the walk's own error, so that one entry that cannot be examined does not end
    // the loop.
    std::error_code kind_error;
    if (walk->is_regular_file(kind_error) && !walk->is_symlink(kind_error)) {
      ++counts.files;
      counts.bytes += size_or_zero(*walk);
    }
  }
}

Result<void> count_member_source(const ArchiveLocation& location, CopyCounts& counts) {
  TX_TRY(check_copy_source_archive(location.archive));
  auto archive = ZipArchive::open(location.archive);
  if (!archive) {
    std::string text = archive.error().text();
    // Both prefixes are 24 characters long, which is the length replaced. Other texts pass
    // unchanged, and the error kind is kept either way.
    if (text.starts_with("Failed to open archive: "))
      text.replace(0, 24, "Failed to open source archive: ");
    else if (text.starts_with("Failed to read archive: "))
      text.replace(0, 24, "Failed to read source archive: ");
    return fail_text(archive.error().kind(), std::move(text));
  }
  const std::string prefix = normalize_member_path(location.member);
  for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
    auto info = archive->entry_info(index);
    if (!info) return fail_text(ErrorKind::Corrupt, "Failed to inspect source archive: " + info.error().text());
    std::string_view name = info->name;
    // Folder entries end in a slash and add neither files nor bytes.
    if (name.ends_with('/')) continue;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (!entry_matches_prefix(name, prefix)) continue;
    ++counts.files;
    counts.bytes += info->size;
  }
  return {};
}

}  // namespace

Result<void> check_copy_source_archive(std::string_view archive_path) {
  if (is_read_only_archive(archive_path))
    return fail_text(ErrorKind::Unsupported,
                     "Copying from read-only archive formats into another archive is not supported yet.");
  if (auto encrypted = zip_archive_has_encrypted_entries(archive_path); encrypted && *encrypted)
    return fail_text(ErrorKind::Unsupported,
                     "Copying encrypted ZIP entries into another archive is not supported yet. Extract them to a "
                     "folder first.");
  return {};
}

// Each source is counted on its own, so a path listed twice counts twice. The first archive that
// fails ends the pass and no partial totals are returned.
Result<CopyCounts> count_archive_copy_sources(const std::vector<std::string>& sources) {
  CopyCounts counts;
  for (const std::string& source : sources) {
    if (auto location = split_archive_location(source))
      TX_TRY(count_member_source(*location, counts));
    else
      count_local(source, counts);
  }
  return counts;
}

operations::ProgressCounts archive_copy_progress_counts(const CopyProgress& progress) {
  if (progress.bytes_total != 0)
    return {progress.files_done, progress.files_total, progress.bytes_done, progress.bytes_total};
  std::uint64_t fraction = 0;
  if (progress.item_size != 0) {
    // The product is taken in 128 bits because item_done times a million can exceed 64. With 512
    // of 2048 done, the fraction is 250,000; the cap holds it to one file if item_done passes
    // item_size.
    unsigned __int128 scaled = static_cast<unsigned __int128>(progress.item_done) * kFileUnits;
    const auto saturated = static_cast<std::uint64_t>(std::min<unsigned __int128>(scaled, UINT64_MAX));
    fraction = std::min(kFileUnits, saturated / progress.item_size);
  }
  // Keeping the total at least one file ahead of files_done means done never exceeds it. Two of
  // five files plus a quarter of the third gives 2,250,000 of 5,000,000.
  return {progress.files_done, progress.files_total, progress.files_done * kFileUnits + fraction,
          std::max(progress.files_total, progress.files_done + 1) * kFileUnits};
}

void report_archive_copy_progress(core::App& app, const std::optional<std::string>& op_id,
                                  const CopyProgress& progress) {
  if (!op_id) return;
  // The current item's own figures go out unscaled, even when the overall counts are in
  // millionths.
  operations::emit_operation_file_progress(app, *op_id, kCopyOperation, progress.current_item,
                                           archive_copy_progress_counts(progress), progress.item_done,
                                           progress.item_size);
}

bool wait_if_archive_job_paused(core::App& app, const std::optional<std::string>& op_id) {
  if (!op_id) return false;
  auto* registry = app.states().find<operations::OperationRegistry>();
  return registry != nullptr && registry->wait_while_operation_paused(app, *op_id);
}

}  // namespace tx::archive
