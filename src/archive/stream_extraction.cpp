// The 7z and RAR passes of an extraction, one pass front to back through
// libarchive. They write like the ZIP pass: a staged file per entry,
// published in place, so a damaged archive never truncates a file it would
// have replaced.
#include <fmt/format.h>

#include "archive/archive_location.h"
#include "archive/extraction_run.h"
#include "archive/libarchive_reader.h"

namespace tx::archive {

namespace {

// The RAR messages name the step that failed; 7z passes the reader's text.
struct ExtractionTexts {
  std::string_view open;
  std::string_view count_header;
  std::string_view header;
  std::string_view skip_folder;
  std::string_view skip_file;
  std::string_view skip_existing;
  std::string_view extract;
};
constexpr ExtractionTexts kRarExtractionTexts{"Failed to open RAR: ",       "Failed to inspect RAR entry: ",
                                "Failed to read RAR entry: ",  "Failed to skip RAR directory: ",
                                "Failed to skip RAR entry: ",  "Failed to skip existing RAR entry: ",
                                "Failed to extract RAR entry: "};
constexpr ExtractionTexts kSevenZipExtractionTexts{};

const ExtractionTexts& extraction_texts_of(ArchiveKind kind) { return kind == ArchiveKind::Rar ? kRarExtractionTexts : kSevenZipExtractionTexts; }

Result<StreamArchive> open_stream(const ExtractionRequest& request, ArchiveKind kind) {
  auto opened = StreamArchive::open(request.archive_path, kind);
  if (!opened) return fail(prefixed_error(extraction_texts_of(kind).open, opened.error()));
  return opened;
}

Result<void> skip(StreamArchive& archive, std::string_view prefix) {
  auto skipped = archive.skip();
  if (!skipped) return fail(prefixed_error(prefix, skipped.error()));
  return {};
}

}  // namespace

Result<void> count_stream_archive(ExtractionRun& run, ArchiveKind kind) {
  const ExtractionTexts& texts = extraction_texts_of(kind);
  auto archive = TX_TRY(open_stream(run.request(), kind));
  ArchiveJobCounts& counts = run.counts();
  for (;;) {
    auto entry = archive.next();
    if (!entry) return fail(prefixed_error(texts.count_header, entry.error()));
    if (!*entry) return {};
    if ((*entry)->is_dir || !matches_file_mask((*entry)->name, run.request().masks)) continue;
    counts.files_total += 1;
    counts.bytes_total += (*entry)->size;
  }
}

Result<void> extract_stream_archive(ExtractionRun& run, ArchiveKind kind) {
  const ExtractionRequest& request = run.request();
  const ExtractionTexts& texts = extraction_texts_of(kind);
  const bool rar = kind == ArchiveKind::Rar;
  auto archive = TX_TRY(open_stream(request, kind));
  ArchiveJobCounts& counts = run.counts();
  for (;;) {
    auto next = archive.next();
    if (!next) return fail(prefixed_error(texts.header, next.error()));
    if (!*next) return {};
    const StreamEntry& entry = **next;
    if (run.cancelled()) return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    // RAR examines the path of every entry, selected or not.
    std::optional<std::filesystem::path> target;
    if (rar) target = TX_TRY(resolve_entry_destination(request.destination, entry.name, request.preserve_paths));

    if (entry.is_dir) {
      if (request.preserve_paths)
        TX_TRY(run.make_folder(TX_TRY(safe_join_entry_path(request.destination, entry.name)), entry.name));
      TX_TRY(skip(archive, texts.skip_folder));
      continue;
    }
    if (!matches_file_mask(entry.name, request.masks)) {
      TX_TRY(skip(archive, texts.skip_file));
      continue;
    }
    if (!target) target = TX_TRY(resolve_entry_destination(request.destination, entry.name, request.preserve_paths));
    if (target->has_parent_path()) TX_TRY(run.make_folder(target->parent_path(), entry.name));
    run.report_file(entry.name, 0, entry.size);
    if (!request.overwrite && TX_TRY(run.occupied(*target, entry.name))) {
      TX_TRY(skip(archive, texts.skip_existing));
      counts.bytes_copied += entry.size;
      counts.files_completed += 1;
      run.report_file(entry.name, entry.size, entry.size);
      continue;
    }
    auto source = archive.content();
    const std::string_view extract_prefix = texts.extract;
    const ReadFailure read_failure = [extract_prefix](Error error) { return prefixed_error(extract_prefix, error); };
    // These kinds store no packed size of one entry (7z packs entries
    // together), so only the free space bounds them.
    TX_TRY(run.write_file({entry.name, entry.size, entry.size}, *source, *target, read_failure));
  }
}

}  // namespace tx::archive
