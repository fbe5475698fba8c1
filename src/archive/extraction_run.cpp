/*
 * Carries each extracted entry from its reader to its target. An entry's size is bounded, a staged
 * file is created, the content is drained into it piece by piece, and the closed file goes to the
 * publication batch, which may hold it until a flush. The destination folder is opened on first
 * need and then shared by all steps. The free space has to be measured before the first write, and
 * publish_pending has to follow the last one.
 */
#include "archive/extraction_run.h"

#include <chrono>

#include <fmt/format.h>

#include "archive/archive_mutation_lock.h"
#include "archive/unpack_bounds.h"
#include "core/app.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kCopyChunk = 1'048'576;
// The least time between two reports within one file: pieces finished at 20, 40 and 60 ms cause
// one report, at 60.
constexpr auto kFileReportEvery = std::chrono::milliseconds(51);

// Serves both to build the error and to recognise it, so the writer's text must begin with exactly
// these characters; otherwise make_folder would drop the failure.
constexpr std::string_view kUnsafePath = "Unsafe archive entry path: ";

bool is_unsafe_path(const Error& error) { return error.text().starts_with(kUnsafePath); }

// The writer names the folder where the way left the destination; the job
// names the entry that asked for it.
template <class T>
Result<T> quoting_entry(Result<T> result, std::string_view entry) {
  if (!result && is_unsafe_path(result.error()))
    return fail_text(ErrorKind::Invalid, fmt::format("{}{}", kUnsafePath, entry));
  return result;
}

// The reader's failures take the kind's text; the bounds' and the writer's
// pass unchanged.
class MappedSource final : public MemberSource {
 public:
  // Both arguments are kept by reference and have to outlive this object, as they do within
  // write_file.
  MappedSource(MemberSource& inner, const ReadFailure& map) : inner_(inner), map_(map) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    auto got = inner_.read(into);
    if (!got) return fail(map_(std::move(got.error())));
    return got;
  }

 private:
  MemberSource& inner_;
  const ReadFailure& map_;
};

}  // namespace

// The request is held by reference here and in the batch's callback, so it must outlive the run.
// The callback lets the batch ask for its finishing admission when it needs one.
ExtractionRun::ExtractionRun(core::App& app, const ExtractionRequest& request)
    : app_(app), request_(request), batch_(app, request.overwrite, [&app, &request] {
        return acquire_unpack_admission(app, request.op_id, kAdmitFinishing);
      }) {}

std::optional<std::uint64_t> destination_free_space(const stdfs::path& destination) {
  stdfs::path probe = destination;
  // Climbs to the nearest folder that exists: for "/a/b/c" with only "/a" present, the space is
  // asked of "/a". The root is its own parent, so has_relative_path is what ends the loop there.
  std::error_code ignored;
  while (!probe.empty() && !stdfs::exists(probe, ignored) && probe.has_relative_path()) probe = probe.parent_path();
  return free_space_at(probe.c_str());
}

void ExtractionRun::measure_free_space() { free_bytes_ = destination_free_space(request_.destination); }

bool ExtractionRun::cancelled() {
  auto* registry = app_.states().find<operations::OperationRegistry>();
  return request_.op_id && registry != nullptr && registry->wait_while_operation_paused(app_, *request_.op_id);
}

Result<const DestinationFolder*> ExtractionRun::folder() {
  // A failed opening leaves folder_ empty, so the next call tries again.
  if (!folder_) folder_ = TX_TRY(DestinationFolder::open(request_.destination));
  return &*folder_;
}

Result<void> ExtractionRun::make_folder(const stdfs::path& path, std::string_view entry) {
  auto admission = TX_TRY(acquire_unpack_admission(app_, request_.op_id, kAdmitWorking));
  auto destination = folder();
  // Not reported here: write_file opens the folder again and returns the error if it persists.
  if (!destination) return {};
  auto made = quoting_entry((*destination)->make_folders(path), entry);
  if (!made && is_unsafe_path(made.error())) return made;
  return {};
}

Result<bool> ExtractionRun::occupied(const stdfs::path& target, std::string_view entry) {
  std::error_code ignored;
  // A file waiting in the batch may not be at its target yet, so the disk alone would miss a
  // second entry of the same path.
  if (batch_.holds(target)) return true;
  if (!folder_ && !stdfs::exists(request_.destination, ignored)) return false;
  return quoting_entry(TX_TRY(folder())->exists(target), entry);
}

void ExtractionRun::report_file(std::string_view name, std::uint64_t copied, std::uint64_t total) {
  report_archive_file_progress(app_, request_.op_id, kUnpackKind, name, counts_, copied, total);
}

Result<void> ExtractionRun::write_file(const ExtractedEntry& entry, MemberSource& source, const stdfs::path& target,
                                       const ReadFailure& read_failure) {
  TX_TRY(check_unpack_size(entry.name, entry.declared, entry.packed, free_bytes_));
  const stdfs::path staged_path = staged_archive_path(target, kUnpackKind);
  // Wrapped in a lambda so that the admission ends once the staged file exists and is not held
  // through the copy.
  auto staged = [&]() -> Result<StagedExtractedFile> {
    auto admission = TX_TRY(acquire_unpack_admission(app_, request_.op_id, kAdmitWorking));
    return quoting_entry(StagedExtractedFile::create(*TX_TRY(folder()), target, staged_path), entry.name);
  }();
  if (!staged) return fail(staged.error());

  std::uint64_t copied = 0;
  auto timer = std::chrono::steady_clock::now();
  bool was_cancelled = false;
  MappedSource mapped(source, read_failure);
  auto drained = drain_member(
      mapped, entry.declared, entry.name,
      [&](std::span<const std::uint8_t> piece) -> Result<void> {
        // Asked before the admission is taken, so a paused operation waits here without holding
        // one.
        if (cancelled()) {
          was_cancelled = true;
          return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
        }
        {
          auto admission = TX_TRY(acquire_unpack_admission(app_, request_.op_id, kAdmitWorking));
          TX_TRY(staged->write(piece));
        }
        copied += piece.size();
        counts_.bytes_copied += piece.size();
        const auto now = std::chrono::steady_clock::now();
        if (now - timer >= kFileReportEvery) {
          report_file(entry.name, copied, entry.declared);
          timer = now;
        }
        return {};
      },
      kCopyChunk);
  if (!drained) {
    if (was_cancelled) staged->discard();
    return fail(drained.error());
  }
  // A failed close returns before the batch sees the file, leaving the target untouched.
  TX_TRY(staged->close());
  TX_TRY(batch_.publish(*TX_TRY(folder()), staged->take_hold(), staged_path, target, entry.name, copied));
  // Counts files the batch has accepted, some of which may still await the flush.
  counts_.files_completed += 1;
  report_file(entry.name, copied, entry.declared);
  return {};
}

Result<void> ExtractionRun::publish_pending() { return batch_.flush(); }

}  // namespace tx::archive
