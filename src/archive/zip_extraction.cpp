// The ZIP passes of an extraction: entries in directory order.
#include <algorithm>

#include <fmt/format.h>

#include "archive/archive_location.h"
#include "archive/extraction_run.h"
#include "archive/zip_reader.h"

namespace tx::archive {

namespace {

// Looks at the stored name, where either slash may end a folder.
bool is_zip_folder(std::string_view stored) { return stored.ends_with('/') || stored.ends_with('\\'); }

// Gives masks and destination paths one separator: `a\b.txt` becomes `a/b.txt`.
std::string normalised(std::string_view stored) {
  std::string out(stored);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// Applies the same folder and mask tests as `extract_zip`, so the totals match what that pass
// handles. An entry that cannot be inspected is skipped here, while the extraction fails on it.
Result<void> count_zip(ExtractionRun& run) {
  auto zip = TX_TRY(ZipArchive::open(run.request().archive_path));
  ArchiveJobCounts& counts = run.counts();
  for (std::uint64_t index = 0; index < zip.entry_count(); ++index) {
    auto info = zip.entry_info(index);
    if (!info || is_zip_folder(info->name)) continue;
    if (!matches_file_mask(normalised(info->name), run.request().masks)) continue;
    counts.files_total += 1;
    counts.bytes_total += info->size;
  }
  return {};
}

Result<void> extract_zip(ExtractionRun& run) {
  const ExtractionRequest& request = run.request();
  auto zip = TX_TRY(ZipArchive::open(request.archive_path));
  ArchiveJobCounts& counts = run.counts();
  for (std::uint64_t index = 0; index < zip.entry_count(); ++index) {
    auto info = zip.entry_info(index);
    if (!info)
      return fail(entry_inspection_failure(index, info.error()));
    const std::string name = normalised(info->name);
    if (is_zip_folder(info->name)) {
      // Folder entries are made without consulting the masks; with flattened paths they are
      // ignored.
      if (request.preserve_paths) TX_TRY(run.make_folder(TX_TRY(safe_join_entry_path(request.destination, name)), name));
      continue;
    }
    if (!matches_file_mask(name, request.masks)) continue;

    const bool encrypted = info->encryption != 0;
    // Placed after the mask test, so an encrypted entry nobody selected does not demand a
    // password.
    if (encrypted && (!request.password || request.password->empty()))
      return fail(coded_failure(kPasswordRequired, request.archive_path));
    // Opened before the target is looked at, so a password refused here ends the run even for a
    // file that would be skipped as already present.
    auto source = zip.open_entry(index, *info, encrypted ? request.password->c_str() : nullptr);
    if (!source)
      return fail(is_wrong_password(source.error()) ? coded_failure(kInvalidPassword, request.archive_path)
                                                    : source.error());

    const std::filesystem::path target =
        TX_TRY(resolve_entry_destination(request.destination, name, request.preserve_paths));
    if (target.has_parent_path()) TX_TRY(run.make_folder(target.parent_path(), name));
    if (!request.overwrite && TX_TRY(run.occupied(target, name))) {
      // A file left in place counts as done in full, so progress can still reach the totals from
      // `count_zip`.
      counts.bytes_copied += info->size;
      counts.files_completed += 1;
      run.report_file(info->name, info->size, info->size);
      continue;
    }
    // Traditional PKWARE encryption has a check so short that a wrong password can pass it at
    // opening and show up later as damaged data. For such entries a read failure is therefore
    // reported as a wrong password; others keep their own error.
    const ReadFailure read_failure = [&](Error error) {
      return data_failure_is_wrong_password(*info) ? coded_failure(kInvalidPassword, request.archive_path) : error;
    };
    TX_TRY(run.write_file({name, info->size, info->packed}, **source, target, read_failure));
  }
  return {};
}

}  // namespace tx::archive
