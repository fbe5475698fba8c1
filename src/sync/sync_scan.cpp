/*
 * Walks the folders of a comparison and hands their entries, in batches, to a writer on the
 * session's database. A side is walked depth first with a stack of its own, and an entry or
 * subfolder that cannot be read becomes a row instead of ending the scan; an unreadable root does
 * end it. One side can be scanned on the calling thread, writing as it goes, or both at once on
 * two threads that feed a queue which the calling thread empties into the database. Stop flags,
 * the session's cancel and the closing of the queue end the threads early, and the final answer
 * puts the failure that came first in cause before the cancellations it led to.
 */
#include "sync/sync_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/cloud_placeholder.h"
#include "platform/folder_walk.h"
#include "platform/lowercase_text.h"
#include "platform/os_error.h"
#include "platform/path_entry.h"
#include "platform/white_space.h"
#include "records/local_object_records.h"
#include "sync/sync_database.h"
#include "sync/sync_scan_rows.h"

namespace tx::sync {
namespace {

constexpr std::size_t kScanBatch = 512;
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);

using records::LocalObjectKind;

std::string_view kind_text(LocalObjectKind kind) {
  switch (kind) {
    case LocalObjectKind::RegularFile: return "regular-file";
    case LocalObjectKind::RegularDirectory: return "regular-directory";
    case LocalObjectKind::SymlinkFile: return "symlink-file";
    case LocalObjectKind::SymlinkDirectory: return "symlink-directory";
    case LocalObjectKind::Junction: return "junction";
    case LocalObjectKind::CloudFile: return "cloud-file";
    case LocalObjectKind::CloudDirectory: return "cloud-directory";
    case LocalObjectKind::OtherReparseFile: return "other-reparse-file";
    case LocalObjectKind::OtherReparseDirectory: return "other-reparse-directory";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new kind lacks a word.
  return "regular-file";
}

Error scan_text(std::string text) { return Error::with_text(ErrorKind::Other, std::move(text)); }

// `scan_sync_sides` compares this exact text to tell a stopped side from a failed one, so the two
// must change together.
Error cancelled_scan() { return Error::with_text(ErrorKind::Cancelled, "cancelled"); }

std::string join_rel(std::string_view folder_rel, std::string_view name) {
  if (folder_rel.empty()) return std::string(name);
  return fmt::format("{}/{}", folder_rel, name);
}

std::string join_path(std::string_view folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return fmt::format("{}{}", folder, name);
  return fmt::format("{}/{}", folder, name);
}

std::string last_component(std::string_view rel) {
  const auto slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

// The name comes from `rel` before `rel` is moved into the row; the other order would read an
// emptied string.
ScannedSyncEntry unreadable_row(std::string rel, std::string path, std::string error) {
  ScannedSyncEntry row;
  row.name = last_component(rel);
  row.rel = std::move(rel);
  row.path = std::move(path);
  row.kind = "unreadable";
  row.error = std::move(error);
  row.is_dir = true;
  return row;
}

// Times before 1970 become 0, and times too large for the result become its maximum. The bound
// leaves room for the 999 milliseconds that may be added: 1 second and 2,500,000 nanoseconds give
// 1002.
std::int64_t millis_of(const struct statx_timestamp& time) {
  if (time.tv_sec < 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const auto seconds = static_cast<std::int64_t>(time.tv_sec);
  if (seconds > (kMax - 999) / 1000) return kMax;
  return seconds * 1000 + static_cast<std::int64_t>(time.tv_nsec / 1'000'000);
}

// The kernel's own answer is used when the mask says it gives one; it also covers a bind mount of
// the same file system, which the comparison of device numbers cannot see.
bool is_mount_root(const struct statx& info, dev_t folder_device) {
#ifdef STATX_ATTR_MOUNT_ROOT
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return makedev(info.stx_dev_major, info.stx_dev_minor) != folder_device;
}

// Takes a scan's batch; an error ends the scan with it.
using BatchSink = std::function<Result<void>(ScannedBatch&&)>;

// One scan of one side: the walk and the batch it hands on.
class SideScan {
 public:
  // Keeps references to the session, emitter, file system, sink and stop flag, all of which must
  // outlive the scan; the pattern is stored already normalised. The progress clock starts here, so
  // the first periodic report comes 100 ms later at the earliest.
  SideScan(SyncSession& session, SyncSide side, const StartSyncCompareRequest& request,
           const ProgressEmitter& emit, const platform::ItemFileSystem& fs, const BatchSink& sink,
           const std::atomic<bool>& stop)
      : session_(session), side_(side), subdirs_(request.subdirs),
        pattern_(effective_sync_pattern(request.pattern)), emit_(emit), fs_(fs), sink_(sink), stop_(stop),
        walk_(fs, /*follow_links=*/false), last_progress_(std::chrono::steady_clock::now()) {
    batch_.reserve(kScanBatch);
  }

  // `levels_` and `walk_` move in step: a level is pushed after each successful enter, and popping
  // any level but the root leaves its folder. A folder is listed to its end before its subfolders
  // are entered, so only the folders on the current path are open in the walk, while names wait in
  // `subfolders`.
  Result<void> run(const std::string& root) {
    if (stopped()) return fail(cancelled_scan());
    platform::FileHandle folder;
    int error = fs_.open_directory(AT_FDCWD, root.c_str(), folder);
    if (error == 0 && !walk_.start(std::move(folder))) error = EIO;
    if (error != 0) {
      return fail(scan_text(fmt::format("Cannot read {}: {}", root, platform::os_error_text(error))));
    }
    levels_.push_back(Level{.rel = {}, .path = root, .subfolders = {}});
    TX_TRY(list_innermost());
    while (!levels_.empty()) {
      Level& top = levels_.back();
      if (top.subfolders.empty()) {
        levels_.pop_back();
        if (!levels_.empty()) walk_.leave();
        continue;
      }
      // Name, `rel` and path are taken out before the push below, which may reallocate `levels_`
      // and leave `top` dangling.
      const std::string name = std::move(top.subfolders.back());
      top.subfolders.pop_back();
      if (stopped()) return fail(cancelled_scan());
      std::string rel = join_rel(top.rel, name);
      std::string path = join_path(top.path, name);
      const auto entry = walk_.enter(name.c_str());
      if (entry == platform::FolderWalk::Entry::Entered) {
        levels_.push_back(Level{.rel = std::move(rel), .path = std::move(path), .subfolders = {}});
        TX_TRY(list_innermost());
      } else if (entry == platform::FolderWalk::Entry::Unreadable) {
        // The folder already has a row from its parent's listing; this adds another with the same
        // `rel` and the error, and the walk goes on with the next sibling.
        batch_.push_back(unreadable_row(std::move(rel), std::move(path),
                                        platform::os_error_text(walk_.enter_error())));
        TX_TRY(write_batch());
      }
    }
    TX_TRY(write_batch());
    // Sent whatever the period says, so the last figure reported is the full count even for a scan
    // shorter than 100 ms.
    emit_scan_progress(session_, side_, count_, emit_);
    return {};
  }

 private:
  struct Level {
    std::string rel;
    std::string path;
    std::vector<std::string> subfolders;  // found by its listing, not yet walked
  };

  // Lists the folder the walk stands in, which is the last of `levels_`. It must not push or pop
  // levels, since `level` refers into that vector.
  Result<void> list_innermost() {
    Level& level = levels_.back();
    const auto folder_identity = platform::identity_of(walk_.folder_fd());
    const dev_t device = folder_identity ? folder_identity->device : 0;
    // The identity travels with the next batch, which may be written before the folder's listing
    // is finished.
    if (folder_identity) folders_.push_back({level.rel, *folder_identity});
    while (const auto item = walk_.next()) {
      if (stopped()) return fail(cancelled_scan());
      if (!json::is_valid_utf8(item->name_view)) {
        // Each such name has a row of its own, so two never share one.
        batch_.push_back(unreadable_row(
            join_rel(level.rel, fmt::format("<unreadable-{}>", count_++)), level.path,
            fmt::format("File name is not valid UTF-8: {}", json::decode_utf8_lossy(item->name_view))));
      } else {
        auto recorded = record(level, *item, device);
        if (recorded) {
          ScannedSyncEntry& entry = *recorded;
          if (entry.kind != "unreadable") {
            ++count_;
            // Links and mount points get a row but are not entered, while cloud folders are, since
            // `record` does not mark them as reparse. The pattern never leaves out a folder, so
            // matching files below one are still found.
            if (entry.is_dir && subdirs_ && !entry.reparse) level.subfolders.emplace_back(item->name_view);
          }
          batch_.push_back(std::move(entry));
        }
      }
      if (batch_.size() >= kScanBatch) TX_TRY(write_batch());
      const auto now = std::chrono::steady_clock::now();
      if (now - last_progress_ >= kProgressPeriod) {
        emit_scan_progress(session_, side_, count_, emit_);
        // Read again after the emit, so a slow receiver does not use up the next period.
        last_progress_ = std::chrono::steady_clock::now();
        std::this_thread::yield();
      }
    }
    // A listing that breaks off keeps the rows it gave, and the scan continues. The number need
    // not be used up: later placeholders belong to other folders, so their `rel` differs.
    if (const int error = walk_.listing_error(); error != 0) {
      batch_.push_back(unreadable_row(join_rel(level.rel, fmt::format("<unreadable-{}>", count_)),
                                      level.path, platform::os_error_text(error)));
    }
    // Walked last in, first out: the last subfolder found goes first.
    return {};
  }

  // The entry's row; none when the pattern leaves a file out.
  std::optional<ScannedSyncEntry> record(const Level& level, const platform::FolderWalk::Item& item,
                                         dev_t folder_device) {
    ScannedSyncEntry entry;
    entry.name = std::string(item.name_view);
    entry.rel = join_rel(level.rel, entry.name);
    entry.path = join_path(level.path, entry.name);
    LocalObjectKind kind = LocalObjectKind::RegularFile;
    struct statx info {};
    const bool have_info = fs_.stat_at(walk_.folder_fd(), item.name, /*follow_links=*/false, info) == 0;
    bool is_dir = false;
    // Without a description the listing's own type is all there is: a DT_DIR entry still counts as
    // a folder and may be entered, while its time and size keep their defaults.
    if (!have_info) {
      is_dir = item.type == DT_DIR;
    } else if (S_ISLNK(info.stx_mode)) {
      // An unreadable target returns here, ahead of the pattern test, so the row appears even if
      // the pattern would have left the name out.
      auto target = platform::read_link_target(walk_.folder_fd(), item.name);
      if (!target) {
        std::string error = fmt::format("Cannot read link {}: {}", entry.path,
                                        platform::os_error_text(target.error().os_code()));
        return unreadable_row(std::move(entry.rel), std::move(entry.path), std::move(error));
      }
      const bool names_directory = platform::link_names_directory(entry.path);
      kind = names_directory ? LocalObjectKind::SymlinkDirectory : LocalObjectKind::SymlinkFile;
      entry.reparse_tag = records::kReparseTagSymlink;
      // Mount points become reparse entries below, which keeps the walk from crossing into
      // whatever is mounted there.
      entry.link_target = std::move(*target);
    } else if (S_ISDIR(info.stx_mode) && is_mount_root(info, folder_device)) {
      kind = LocalObjectKind::Junction;
      entry.reparse_tag = records::kReparseTagMountPoint;
    } else if (S_ISDIR(info.stx_mode) || S_ISREG(info.stx_mode)) {
      const bool directory = S_ISDIR(info.stx_mode);
      kind = directory ? LocalObjectKind::RegularDirectory : LocalObjectKind::RegularFile;
      // A placeholder changes the kind and the tag only; it is not counted as reparse, so a cloud
      // file keeps its size.
      if (const auto* source = platform::active_placeholder_source()) {
        const auto marks = source->marks_of_path(entry.path);
        if (marks && platform::classify_placeholder(*marks)) {
          kind = directory ? LocalObjectKind::CloudDirectory : LocalObjectKind::CloudFile;
          entry.reparse_tag = records::kReparseTagCloud;
        }
      }
    } else {
      // FIFOs, sockets and devices: described, never opened, compared or copied.
      kind = LocalObjectKind::OtherReparseFile;
    }
    entry.kind = std::string(kind_text(kind));
    if (have_info) {
      is_dir = kind == LocalObjectKind::RegularDirectory || kind == LocalObjectKind::SymlinkDirectory ||
               kind == LocalObjectKind::Junction || kind == LocalObjectKind::CloudDirectory ||
               kind == LocalObjectKind::OtherReparseDirectory;
    }
    entry.is_dir = is_dir;
    entry.reparse = kind == LocalObjectKind::SymlinkFile || kind == LocalObjectKind::SymlinkDirectory ||
                    kind == LocalObjectKind::Junction || kind == LocalObjectKind::OtherReparseFile ||
                    kind == LocalObjectKind::OtherReparseDirectory;
    // Both sides of the match are in lower case, the pattern since the constructor. The link test
    // above comes first, so a link to a folder is exempt like any other folder.
    if (!is_dir && pattern_ != "*" && !sync_pattern_matches(pattern_, platform::lowercase_text(entry.name))) {
      return std::nullopt;
    }
    if (have_info) {
      entry.modified = millis_of(info.stx_mtime);
      // Links and special files keep the default size, so the length of a link's target text is
      // not taken for a file size.
      if (!is_dir && !entry.reparse) entry.size = info.stx_size;
    }
    entry.extension = sync_extension(entry.name);
    return entry;
  }

  // The session's cancel, or the other side's scan or the writer failing.
  bool stopped() const { return session_.is_cancelled() || stop_.load(std::memory_order_relaxed); }

  Result<void> write_batch() {
    // Folders alone are reason enough to write: an empty folder yields no entries, yet its
    // identity has to reach the writer.
    if (batch_.empty() && folders_.empty()) return {};
    ScannedBatch handed{.side = side_, .entries = std::move(batch_), .folders = std::move(folders_)};
    // A moved-from vector has no specified content, so both are assigned anew; the new one then
    // needs its capacity reserved again.
    batch_ = {};
    folders_ = {};
    batch_.reserve(kScanBatch);
    return sink_(std::move(handed));
  }

  SyncSession& session_;
  SyncSide side_;
  bool subdirs_;
  std::string pattern_;
  const ProgressEmitter& emit_;
  const platform::ItemFileSystem& fs_;
  const BatchSink& sink_;
  // Read with relaxed order, as it carries no other data: the outcomes of the scans are read only
  // after the threads have joined.
  const std::atomic<bool>& stop_;
  platform::FolderWalk walk_;
  std::vector<Level> levels_;
  std::vector<ScannedSyncEntry> batch_;
  std::vector<ComparedFolder> folders_;  // listed since the last write
  // Rows recorded so far, with names that are not valid UTF-8 included; files the pattern leaves
  // out and other unreadable rows are not counted.
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_progress_;
};

bool is_absolute_root(std::string_view root) { return !root.empty() && root.front() == '/'; }

}  // namespace

Result<void> validate_sync_root(std::string_view root) {
  if (platform::trim_white_space(root).empty() || root.find("://") != std::string_view::npos ||
      !is_absolute_root(root)) {
    return fail(scan_text("Folder Sync requires absolute local or UNC folder paths"));
  }
  struct stat info {};
  // `c_str()` ends at the first NUL, so without this test a root with one inside would be judged
  // by the part before it.
  if (root.find('\0') != std::string_view::npos || ::stat(std::string(root).c_str(), &info) != 0 ||
      !S_ISDIR(info.st_mode)) {
    return fail(scan_text(fmt::format("Folder is not available: {}", root)));
  }
  return {};
}

// An empty or blank pattern and "*.*" all become "*", so names without a dot match too; "*.TXT"
// becomes "*.txt".
std::string effective_sync_pattern(std::string_view pattern) {
  std::string_view trimmed = platform::trim_white_space(pattern);
  if (trimmed.empty()) trimmed = "*.*";
  if (trimmed == "*.*") trimmed = "*";
  return platform::lowercase_text(trimmed);
}

// Matches whole names with "*" and "?", going back only to the latest star. For "*.txt" and
// "a.b.txt" the star first takes nothing, then "a"; the dot fits but "t" meets "b", so the star
// grows to "a.b" and the rest fits to the end.
bool sync_pattern_matches(std::string_view pattern, std::string_view name) {
  // Both texts are valid UTF-8 (a name that is not never gets here), so a
  // scalar value is a lead byte and its continuation bytes.
  const auto to_points = [](std::string_view text) {
    std::u32string points;
    points.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
      const auto lead = static_cast<unsigned char>(text[at]);
      std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      length = std::min(length, text.size() - at);
      // The mask keeps the payload bits of the lead byte: for two bytes 0x7F >> 2 is 0x1F, so C3
      // A9 gives 3, then (3 << 6) | 0x29 = 0xE9. One "?" thus stands for a whole character, not a
      // byte.
      char32_t point = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t i = 1; i < length; ++i) {
        point = (point << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
      }
      points.push_back(point);
      at += length;
    }
    return points;
  };
  const std::u32string p = to_points(pattern);
  const std::u32string n = to_points(name);
  std::size_t pi = 0, ni = 0;
  std::size_t star = std::u32string::npos, resume = 0;
  while (ni < n.size()) {
    // A star in the pattern is kept out of the literal comparison; otherwise a "*" in the name
    // would use it up as an ordinary character.
    if (pi < p.size() && (p[pi] == U'?' || (p[pi] != U'*' && p[pi] == n[ni]))) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      resume = ni;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

// "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz"; ".bashrc", "README" and "name." give an empty
// text.
std::string sync_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return platform::lowercase_text(name.substr(dot + 1));
}

void emit_scan_progress(SyncSession& session, SyncSide side, std::uint64_t count,
                        const ProgressEmitter& emit) {
  // Held until the emit returns, so the status sent contains the count just set and the two
  // scanning threads report one at a time. The emitter must therefore not lock this status itself.
  auto status = session.status.lock();
  if (side == SyncSide::Left) {
    status->scanned_left = count;
  } else {
    status->scanned_right = count;
  }
  if (emit) emit(SyncProgressEvent{.session_id = session.id, .generation = session.generation, .status = *status});
}

Result<void> scan_sync_side(SyncSession& session, const std::string& root, SyncSide side,
                            const StartSyncCompareRequest& request, const ProgressEmitter& emit,
                            const platform::ItemFileSystem& fs) {
  set_shared_status_text(session, side == SyncSide::Left ? "scanning-left" : "scanning-right");
  ScannedRowWriter writer(TX_TRY(open_sync_database(session.database_path)));
  const BatchSink sink = [&](ScannedBatch&& batch) { return writer.write(batch); };
  // There is no other side to stop this one; only the session's cancel, or an error from the sink,
  // ends it early.
  const std::atomic<bool> never{false};
  TX_TRY(SideScan(session, side, request, emit, fs, sink, never).run(root));
  return writer.finish();
}

// The two scans only push; the database is written by the calling thread alone, through one
// writer. The queue, the sink, the flags and the outcomes are declared outside the block that
// holds the threads, so they outlive both.
Result<void> scan_sync_sides(SyncSession& session, const StartSyncCompareRequest& request,
                             const ProgressEmitter& emit, const platform::ItemFileSystem& fs) {
  set_shared_status_text(session, "scanning-left");
  ScannedRowWriter writer(TX_TRY(open_sync_database(session.database_path)));
  ScannedBatchQueue queue(/*producers=*/2);
  // A left failure stops the right side; a right failure lets the left
  // run on, since a left failure would be the answer, as it is when the
  // left is scanned first.
  std::atomic<bool> stop_left{false}, stop_right{false};
  const auto stop_both = [&] {
    stop_left.store(true);
    stop_right.store(true);
  };
  const BatchSink sink = [&](ScannedBatch&& batch) -> Result<void> {
    // A push is refused once the queue is closed. The resulting "cancelled" is passed over at the
    // end in favour of the failure that closed it.
    if (!queue.push(std::move(batch))) return fail(cancelled_scan());
    return {};
  };
  Result<void> left, right;
  auto scan = [&](SyncSide side, const std::string& root, Result<void>& outcome) {
    outcome = SideScan(session, side, request, emit, fs, sink, side == SyncSide::Left ? stop_left : stop_right)
                  .run(root);
    if (!outcome && side == SyncSide::Left) stop_right.store(true);
    if (side == SyncSide::Left && outcome) set_shared_status_text(session, "scanning-right");
    // Said after a failure as well as a success: the queue was made for two producers, and the
    // loop below pops until it gives nothing more.
    queue.producer_done();
  };
  Result<void> written;
  {
    std::jthread left_scan, right_scan;
    try {
      left_scan = std::jthread(scan, SyncSide::Left, std::cref(request.left_root), std::ref(left));
      right_scan = std::jthread(scan, SyncSide::Right, std::cref(request.right_root), std::ref(right));
    } catch (const std::system_error& error) {
      // If the second thread cannot start, the first is already running. It has to be told to stop
      // and its pushes refused before the return, because leaving the block joins it.
      stop_both();
      queue.close();
      return fail(scan_text(fmt::format("Could not start folder comparison: {}", error.code().message())));
    }
    while (auto batch = queue.pop()) {
      written = writer.write(*batch);
      if (!written) {
        stop_both();
        queue.close();
        break;
      }
    }
  }  // both scans joined
  // Runs once every batch popped has been written, even when a side has failed. An error here is
  // held back until the outcomes of both sides have been looked at.
  if (written) written = writer.finish();
  // A side stopped by the other's failure reads as cancelled: the failure
  // that started it is the answer, the left one's first.
  for (const Result<void>* outcome : {&left, &right}) {
    if (!*outcome && (*outcome).error().text() != "cancelled") return *outcome;
  }
  // When the writer fails, both sides may read as cancelled, so its error comes before theirs; a
  // plain cancel by the session falls through to the last two returns.
  if (!written) return written;
  if (!left) return left;
  return right;
}

}  // namespace tx::sync
