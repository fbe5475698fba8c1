#include "fs/search_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <deque>
#include <optional>

#include "fs/content_match.h"
#include "fs/ordered_content_tests.h"
#include "platform/folder_walk.h"
#include "fs/search_name_match.h"
#include "operations/operation_events.h"
#include "platform/cloud_placeholder.h"
#include "platform/file_attributes.h"

namespace tx::fs {
using platform::FolderWalk;
using platform::TrackedFolderWalk;
namespace {

constexpr std::string_view kSearchResultFoundEvent = "search-result-found";

// An entry the walk has looked at, whose outcome is settled in walk order:
// at once while no content test started before it is still running, later
// otherwise.
struct WalkedEntry {
  std::optional<std::string> progress_path;  // set on every 64th entry of a registered search
  bool is_folder = false;
  // Passed the name, size and date tests, and its content test did not
  // already rule it out.
  struct Candidate {
    std::string raw_path;
    std::size_t name_start = 0;
    struct statx own {};
    bool content_pending = false;  // its answer is the oldest test's
    bool facts_pending = false;    // `own` comes from the test's open
    ContentMatch content;
    std::string_view name() const { return std::string_view(raw_path).substr(name_start); }
  };
  std::optional<Candidate> candidate;
  bool answered() const { return !candidate || !candidate->content_pending; }
};

class SearchWalker {
 public:
  SearchWalker(const ItemFileSystem& fs, const NativeSearchCriteria& criteria, std::vector<SearchHit>& hits,
               std::uint64_t& entries_examined)
      : fs_(fs), criteria_(criteria), hits_(hits), examined_(entries_examined), looked_at_(entries_examined),
        walk_(fs, /*follow_links=*/false), names_(criteria), content_(criteria),
        cloud_(platform::active_placeholder_source()) {
    if (criteria_.content_text) {
      const unsigned workers = content_test_workers();
      tests_.emplace(criteria_, workers, kFilesInFlightPerThread * (workers + 1));
    }
  }

  Result<void> run(const std::string& folder) {
    TX_TRY(check_before_folder());
    if (limit_reached() || !walk_.start(folder, folder.ends_with('/') ? folder : folder + '/')) return {};
    while (const auto item = walk_.next()) {
      if (criteria_.cancelled()) return fail(search_cancelled());
      if (stopped_) return {};
      TX_TRY(examine(*item));
    }
    while (!stopped_ && !waiting_.empty()) TX_TRY(settle_oldest());
    return {};
  }

 private:
  // Content tests of several files run at once; a window of this many files
  // for each thread that tests (the walk's own included) keeps them busy
  // while the walk waits on a slow one. Now that the walk only lists, a
  // narrow window (4) left the walk waiting for the oldest answer every few
  // files, a switch between threads each time.
  static constexpr std::size_t kFilesInFlightPerThread = 16;
  // Entries waiting behind an unanswered content test; the walk pauses
  // beyond this, so memory stays bounded on huge folders.
  static constexpr std::size_t kMostWaitingEntries = 1024;

  Result<void> check_before_folder() const {
    if (criteria_.cancelled()) return fail(search_cancelled());
    return {};
  }
  bool limit_reached() const { return hits_.size() >= criteria_.result_limit; }

  // The name test comes first: it needs no metadata, so a name search
  // reads the metadata only of the names that match and of entries whose
  // kind the listing did not tell.
  Result<void> examine(const FolderWalk::Item& item) {
    WalkedEntry entry;
    ++looked_at_;
    if (criteria_.progress_target && looked_at_ % kSearchProgressEvery == 0) {
      entry.progress_path = path_of(item.name_view);
    }
    const bool name_matches = names_.matches(item.name_view);
    if (!name_matches && item.type != DT_UNKNOWN) {
      entry.is_folder = item.type == DT_DIR;
      return go_on(std::move(entry), item);
    }
    // A regular file whose content is read needs no look of its own when
    // only its name and content are tested: the test opens it anyway, and
    // what the opened file says makes the hit.
    if (name_matches && tests_ && item.type == DT_REG && !has_size_or_date_bounds()) {
      TX_TRY(test_content(entry, item, std::nullopt));
      if (stopped_) return {};
      return go_on(std::move(entry), item);
    }
    struct statx own {};
    if (fs_.stat_at(walk_.folder_fd(), item.name, /*follow_links=*/false, own) != 0) {
      return go_on(std::move(entry), item);
    }
    // A link is never a folder here, whatever it points to.
    entry.is_folder = S_ISDIR(own.stx_mode);
    if (name_matches && passes_size_and_date(own, entry.is_folder)) {
      TX_TRY(test_content(entry, item, own));
      if (stopped_) return {};
    }
    return go_on(std::move(entry), item);
  }

  // Makes the entry a candidate unless its content rules it out at once; a
  // file to read gets its test started. `own`: the walk's look at the entry;
  // none for a regular file the listing named, whose facts come from its
  // test.
  Result<void> test_content(WalkedEntry& entry, const FolderWalk::Item& item, std::optional<struct statx> own) {
    WalkedEntry::Candidate candidate;
    const bool regular_file = !own || S_ISREG(own->stx_mode);
    if (tests_ && !entry.is_folder) {
      if (criteria_.cancelled()) return fail(search_cancelled());
      while (!tests_->has_room()) {
        TX_TRY(settle_oldest());
        if (stopped_) return {};
      }
      // Only a regular file, or a link that may lead to one, is read; a
      // FIFO or device is never opened.
      if (!regular_file && !S_ISLNK(own->stx_mode)) return {};
      SharedFolder folder = share_folder();
      if (!folder) return {};
      tests_->start(std::move(folder), item.name_view, regular_file);
      candidate.content_pending = true;
    } else {
      candidate.content = TX_TRY(content_.match(walk_.folder_fd(), item.name, entry.is_folder, regular_file));
      if (!candidate.content.matched) return {};
    }
    candidate.raw_path = walk_.folder_path();
    candidate.name_start = candidate.raw_path.size();
    candidate.raw_path += item.name_view;
    if (own) {
      candidate.own = *own;
    } else {
      candidate.facts_pending = true;
    }
    entry.candidate = std::move(candidate);
    return {};
  }

  bool has_size_or_date_bounds() const {
    return criteria_.size_from || criteria_.size_to || criteria_.date_from || criteria_.date_to;
  }

  // Settles the entry now when nothing before it waits, then enters it when
  // it is a folder.
  Result<void> go_on(WalkedEntry entry, const FolderWalk::Item& item) {
    const bool is_folder = entry.is_folder;
    if (waiting_.empty() && entry.answered()) {
      TX_TRY(settle(entry));
    } else {
      waiting_.push_back(std::move(entry));
      TX_TRY(settle_answered());
      while (!stopped_ && waiting_.size() > kMostWaitingEntries) TX_TRY(settle_oldest());
    }
    if (is_folder && !stopped_ && !limit_reached()) walk_.enter(item);
    return {};
  }

  // Settles the waiting entries whose answers are in, oldest first.
  Result<void> settle_answered() {
    while (!stopped_ && !waiting_.empty() && (waiting_.front().answered() || tests_->oldest_ready())) {
      TX_TRY(settle_oldest());
    }
    return {};
  }

  Result<void> settle_oldest() {
    WalkedEntry entry = std::move(waiting_.front());
    waiting_.pop_front();
    return settle(entry);
  }

  // What the walk does with an entry, in walk order: the cancel flag and the
  // cap are checked before it counts, a hit is streamed, and a folder is
  // checked again before the walk goes into it.
  Result<void> settle(WalkedEntry& entry) {
    if (criteria_.cancelled()) return fail(search_cancelled());
    if (limit_reached()) {
      stopped_ = true;
      return {};
    }
    ++examined_;
    if (entry.progress_path) report_progress(*entry.progress_path, hits_.size());
    if (auto& candidate = entry.candidate) {
      if (candidate->content_pending) {
        std::optional<OpenedFileFacts> facts;
        candidate->content = TX_TRY(tests_->take_oldest(content_, &facts));
        if (candidate->facts_pending) take_facts(*candidate, facts);
      }
      if (candidate->content.matched) add_hit(*candidate, entry.is_folder);
    }
    if (entry.is_folder) TX_TRY(check_before_folder());
    return {};
  }

  // The walk's folder, open for as long as a test of one of its files
  // needs it, however far the walk has climbed by then; none when no
  // descriptor is left.
  SharedFolder share_folder() {
    if (!shared_folder_ || shared_serial_ != walk_.folder_serial()) {
      shared_folder_.reset();
      const int copy = ::fcntl(walk_.folder_fd(), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) shared_folder_ = std::make_shared<const platform::FileHandle>(copy);
      shared_serial_ = walk_.folder_serial();
    }
    return shared_folder_;
  }

  // A file never opened is never a hit, whatever the criterion: there is
  // nothing to describe it by.
  static void take_facts(WalkedEntry::Candidate& candidate, const std::optional<OpenedFileFacts>& facts) {
    if (!facts) {
      candidate.content.matched = false;
      return;
    }
    candidate.own.stx_size = facts->size;
    candidate.own.stx_mtime.tv_sec = facts->modified.tv_sec;
    candidate.own.stx_mtime.tv_nsec = static_cast<std::uint32_t>(facts->modified.tv_nsec);
    candidate.own.stx_mode = static_cast<std::uint16_t>(facts->mode);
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

  void add_hit(const WalkedEntry::Candidate& candidate, bool is_folder) {
    const struct statx& own = candidate.own;
    SearchHit hit;
    append_lossy_utf8(hit.path, candidate.raw_path);
    append_lossy_utf8(hit.name, candidate.name());
    hit.is_dir = is_folder;
    hit.size = is_folder ? 0 : own.stx_size;
    hit.modified = format_modified_local(own.stx_mtime.tv_sec);
    std::uint32_t attributes = posix_attribute_bits(own.stx_mode, candidate.name());
    if (cloud_ != nullptr) {
      if (const auto marks = cloud_->marks_of_path(candidate.raw_path)) {
        attributes |= marks->attributes & ~platform::kAttributeDirectory;
        if (const auto state = platform::classify_placeholder(*marks)) hit.cloud_status = std::string(*state);
      }
    }
    hit.attributes = format_attribute_letters(attributes);
    hit.match_line = candidate.content.match_line;
    hit.line_number = candidate.content.line_number;
    hit.provider = "native";
    if (const auto& target = criteria_.progress_target) {
      operations::broadcast_operation_event(*target->app, kSearchResultFoundEvent,
                                            SearchResultFound{target->op_id, hit});
      report_progress(hit.path, hits_.size() + 1);
    }
    hits_.push_back(std::move(hit));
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
  std::uint64_t& examined_;     // entries settled
  std::uint64_t looked_at_;     // entries the walk has looked at, settled or not
  TrackedFolderWalk walk_;
  SearchNameTest names_;
  ContentMatcher content_;
  const platform::PlaceholderSource* cloud_;
  SharedFolder shared_folder_;       // the walk's folder of `shared_serial_`
  std::uint64_t shared_serial_ = 0;
  std::deque<WalkedEntry> waiting_;  // entries behind an unanswered content test, in walk order
  bool stopped_ = false;             // the cap was reached while entries were settled
  // Declared last, so its workers are joined before anything they read goes.
  std::optional<OrderedContentTests> tests_;
};

}  // namespace

Result<void> search_directory(const std::string& folder, const NativeSearchCriteria& criteria,
                              std::vector<SearchHit>& hits, std::uint64_t& entries_examined,
                              const ItemFileSystem& fs) {
  return SearchWalker(fs, criteria, hits, entries_examined).run(folder);
}

}  // namespace tx::fs
