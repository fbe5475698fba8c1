#include "fs/native_search.h"

#include "platform/folder_walk.h"
#include "fs/search_walk.h"
#include "operations/operation_events.h"
#include "platform/path_forms.h"

namespace tx::fs {
using platform::walk_root_is_folder;

Result<std::vector<SearchHit>> run_native_search(const SearchRequest& request,
                                                 const std::atomic<bool>* cancel_flag,
                                                 std::optional<SearchProgressTarget> progress_target,
                                                 const ItemFileSystem& fs) {
  const std::string working = platform::to_extended_length_path(request.path);
  // Only whether the path can be read matters: a file passes and yields no
  // hits. The working path is the path itself here, so its error text names
  // the path as the caller gave it.
  TX_TRY(walk_root_is_folder(fs, working));
  NativeSearchCriteria criteria = TX_TRY(prepare_search_criteria(request));
  criteria.cancel_flag = cancel_flag;
  criteria.progress_target = std::move(progress_target);

  std::vector<SearchHit> hits;
  std::uint64_t examined = 0;
  TX_TRY(search_directory(working, criteria, hits, examined, fs));
  if (const auto& target = criteria.progress_target) {
    operations::emit_search_progress(*target->app, target->op_id, kSearchOperation, request.path,
                                     {.files_completed = examined}, hits.size());
  }
  return hits;
}

std::string format_modified_text(std::int64_t file_time) {
  constexpr std::int64_t kUnitsPerSecond = 10'000'000;
  constexpr std::int64_t kUnixEpochInSeconds = 11'644'473'600;
  // Floor division, so a time before 1970 still names the second it lies in.
  std::int64_t seconds = file_time / kUnitsPerSecond;
  if (file_time % kUnitsPerSecond < 0) --seconds;
  return format_modified_local(seconds - kUnixEpochInSeconds);
}

}  // namespace tx::fs
