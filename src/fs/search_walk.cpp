#include "fs/search_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include "fs/content_match.h"
#include "fs/folder_walk.h"
#include "fs/search_name_match.h"
#include "operations/operation_events.h"
#include "platform/cloud_placeholder.h"
#include "platform/file_attributes.h"

namespace tx::fs {
namespace {

constexpr std::string_view kSearchResultFoundEvent = "search-result-found";

class SearchWalker {
 public:
  SearchWalker(const ItemFileSystem& fs, const NativeSearchCriteria& criteria, std::vector<SearchHit>& hits,
               std::uint64_t& entries_examined)
      : fs_(fs), criteria_(criteria), hits_(hits), examined_(entries_examined),
        walk_(fs, /*follow_links=*/false), names_(criteria), content_(criteria),
        cloud_(platform::active_placeholder_source()) {}

  Result<void> run(const std::string& folder) {
    TX_TRY(check_before_folder());
    if (limit_reached() || !walk_.start(folder, folder.ends_with('/') ? folder : folder + '/')) return {};
    while (const auto item = walk_.next()) {
      if (criteria_.cancelled()) return fail(search_cancelled());
      if (limit_reached()) return {};
      ++examined_;
      if (criteria_.progress_target && examined_ % kSearchProgressEvery == 0) {
        report_progress(path_of(item->name_view), hits_.size());
      }
      TX_TRY(examine(*item));
    }
    return {};
  }

 private:
  Result<void> check_before_folder() const {
    if (criteria_.cancelled()) return fail(search_cancelled());
    return {};
  }
  bool limit_reached() const { return hits_.size() >= criteria_.result_limit; }

  // The name test comes first: it needs no metadata, so a name search
  // reads the metadata only of the names that match and of entries whose
  // kind the listing did not tell.
  Result<void> examine(const FolderWalk::Item& item) {
    const bool name_matches = names_.matches(item.name_view);
    if (!name_matches && item.type != DT_UNKNOWN) {
      if (item.type == DT_DIR) return enter(item);
      return {};
    }
    struct statx own {};
    if (fs_.stat_at(walk_.folder_fd(), item.name, /*follow_links=*/false, own) != 0) return {};
    // A link is never a folder here, whatever it points to.
    const bool is_folder = S_ISDIR(own.stx_mode);
    if (name_matches && passes_size_and_date(own, is_folder)) {
      const ContentMatch content =
          TX_TRY(content_.match(walk_.folder_fd(), item.name, is_folder, S_ISREG(own.stx_mode)));
      if (content.matched) add_hit(item, own, is_folder, content);
    }
    if (is_folder) return enter(item);
    return {};
  }

  bool passes_size_and_date(const struct statx& own, bool is_folder) const {
    if (!is_folder) {
      if (criteria_.size_from && own.stx_size < *criteria_.size_from) return false;
      if (criteria_.size_to && own.stx_size > *criteria_.size_to) return false;
    }
    if (criteria_.date_from || criteria_.date_to) {
      const std::int64_t modified = file_time_from_unix(own.stx_mtime.tv_sec, own.stx_mtime.tv_nsec);
      if (criteria_.date_from && modified < *criteria_.date_from) return false;
      if (criteria_.date_to && modified > *criteria_.date_to) return false;
    }
    return true;
  }

  void add_hit(const FolderWalk::Item& item, const struct statx& own, bool is_folder,
               const ContentMatch& content) {
    SearchHit hit;
    const std::string raw_path = walk_.folder_path() + std::string(item.name_view);
    append_lossy_utf8(hit.path, raw_path);
    append_lossy_utf8(hit.name, item.name_view);
    hit.is_dir = is_folder;
    hit.size = is_folder ? 0 : own.stx_size;
    hit.modified = format_modified_local(own.stx_mtime.tv_sec);
    std::uint32_t attributes = posix_attribute_bits(own.stx_mode, item.name_view);
    if (cloud_ != nullptr) {
      if (const auto marks = cloud_->marks_of_path(raw_path)) {
        attributes |= marks->attributes & ~platform::kAttributeDirectory;
        if (const auto state = platform::classify_placeholder(*marks)) hit.cloud_status = std::string(*state);
      }
    }
    hit.attributes = format_attribute_letters(attributes);
    hit.match_line = content.match_line;
    hit.line_number = content.line_number;
    hit.provider = "native";
    if (const auto& target = criteria_.progress_target) {
      operations::broadcast_operation_event(*target->app, kSearchResultFoundEvent,
                                            SearchResultFound{target->op_id, hit});
      report_progress(hit.path, hits_.size() + 1);
    }
    hits_.push_back(std::move(hit));
  }

  Result<void> enter(const FolderWalk::Item& item) {
    TX_TRY(check_before_folder());
    if (!limit_reached()) walk_.enter(item);
    return {};
  }

  std::string path_of(std::string_view name) const {
    std::string path;
    append_lossy_utf8(path, walk_.folder_path());
    append_lossy_utf8(path, name);
    return path;
  }

  void report_progress(std::string_view current_file, std::uint64_t found) const {
    const SearchProgressTarget& target = *criteria_.progress_target;
    operations::emit_search_progress(*target.app, target.op_id, kSearchOperation, current_file,
                                     {.files_completed = examined_}, found);
  }

  const ItemFileSystem& fs_;
  const NativeSearchCriteria& criteria_;
  std::vector<SearchHit>& hits_;
  std::uint64_t& examined_;
  TrackedFolderWalk walk_;
  SearchNameTest names_;
  ContentMatcher content_;
  const platform::PlaceholderSource* cloud_;
};

}  // namespace

Result<void> search_directory(const std::string& folder, const NativeSearchCriteria& criteria,
                              std::vector<SearchHit>& hits, std::uint64_t& entries_examined,
                              const ItemFileSystem& fs) {
  return SearchWalker(fs, criteria, hits, entries_examined).run(folder);
}

}  // namespace tx::fs
