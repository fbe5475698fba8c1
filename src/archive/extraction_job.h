// Extracting the entries a mask selects from a ZIP, 7z or RAR archive into a
// local folder: a counting pass (totals for the free-space check and
// "op-start"), then the writing pass. Every file is written to a staged name
// beside its target and published in its place, under short admissions of
// the registry, pausable and cancellable between chunks; only plain files
// and folders are made, and nothing is written through a link that leads out
// of the destination.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "archive/archive_job_commands.h"
#include "archive/entry_paths.h"
#include "operations/admission_state.h"

namespace tx::archive {

inline constexpr std::string_view kUnpackKind = "unpack";

struct ExtractionRequest {
  std::string archive_path;
  std::filesystem::path destination;
  std::optional<std::string> op_id;
  std::optional<std::string> password;  // opens encrypted ZIP entries
  FileMasks masks;                      // never empty
  bool preserve_paths = true;
  bool overwrite = false;
  bool report_completion = true;  // off: the caller reports the end
};

// The job: nothing, or the text the command answers. Failures are not
// reported by the job; a success is when `report_completion` is on.
Result<void> extract_archive_job(core::App& app, const ExtractionRequest& request);

// The body of `extract_archive`: parses the mask, runs the job, and reports
// every failure as the operation's end. Absent `preservePaths` keeps the
// entries' folders; absent `overwriteExisting` never replaces a file.
Result<void> extract_archive_task(core::App& app, operations::OperationRegistry& registry, ExtractJobInput input);

// No admission is needed without an operation id or a registry; otherwise
// the registry's admission under the id, or its refusal. `mode` is
// kAdmitWorking or kAdmitFinishing.
Result<std::optional<operations::OperationAdmission>> acquire_unpack_admission(
    core::App& app, const std::optional<std::string>& op_id, int mode);

}  // namespace tx::archive
