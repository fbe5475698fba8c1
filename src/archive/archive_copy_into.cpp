/*
 * Builds a new version of a ZIP archive from its existing members plus the given sources, then
 * commits it. copy_into_archive takes the edit lock, counts the sources, opens the old archive if
 * there is one, starts the writer, and queues the old members before the new ones. Adding a file
 * only hands the writer a MemberSource; its bytes are pulled later, when the archive is written.
 * The old archive, the CopyInto object and the caller's LocalSourceReads must therefore live until
 * finish_and_commit() returns. Progress, pause and cancel come back through CopyInto::on_piece.
 */
#include "archive/archive_copy_into.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "archive/archive_edit.h"
#include "archive/archive_edit_rules.h"
#include "archive/archive_location.h"
#include "archive/zip_reader.h"
#include "json/utf8.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace tx::archive {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Opened when libzip first pulls the entry's data and closed at its end, so
// that a copy of many files never holds more than one open at a time.
class LazySource final : public MemberSource {
 public:
  using Opener = std::function<Result<std::unique_ptr<MemberSource>>()>;
  explicit LazySource(Opener opener) : opener_(std::move(opener)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // Opening is put off to this point, so a source that cannot be opened fails the copy while the
    // archive is written, not when the entry is added.
    if (!open_) open_ = TX_TRY(opener_());
    const std::size_t got = TX_TRY(open_->read(into));
    // Zero counts as the end. The caller must stop there and must not pass an empty span, since a
    // further read would open the source again from its first byte.
    if (got == 0) open_.reset();
    return got;
  }

 private:
  Opener opener_;
  std::unique_ptr<MemberSource> open_;
};

// Reads stop at the size the file had when it was listed: the entry's size
// is announced from it, and a file that grows meanwhile (a log) still ends.
// `whole` is told the file's identity only when every byte of it went in: read
// to the listed size, which it still has, unchanged since it was opened.
class LocalFileSource final : public MemberSource {
 public:
  using Whole = std::function<void(const struct stat&)>;
  LocalFileSource(platform::RegularFile file, std::uint64_t size, Whole whole)
      : file_(std::move(file)), size_(size), left_(size), whole_(std::move(whole)) {}
  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    // With 10 bytes left and room for 4096, 10 are asked for; the next call finds nothing left,
    // reports the file as whole and returns the end.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
    if (want == 0) {
      if (left_ == 0 && whole_) report_whole();
      return 0;
    }
    for (;;) {
      const ssize_t got = ::read(file_.handle.get(), into.data(), want);
      // A result of 0 while bytes are still left means the file shrank. It ends the data without a
      // call to `whole_`, so the file is not recorded as read.
      if (got >= 0) {
        left_ -= static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
      }
      // A read interrupted by a signal is tried again; other errors end the entry.
      if (errno != EINTR) return fail_text(ErrorKind::Io, platform::os_error_text(errno));
    }
  }

 private:
  // Size and modification time, to the nanosecond, must match those at opening or listing. A file
  // listed with 100 bytes that now has 120 is not reported, although its first 100 went in.
  void report_whole() {
    struct stat now {};
    const auto& then = file_.info;
    if (::fstat(file_.handle.get(), &now) == 0 && static_cast<std::uint64_t>(now.st_size) == size_ &&
        now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec)
      whole_(now);
    // Cleared whether or not it was called, so the check runs at most once.
    whole_ = nullptr;
  }

  platform::RegularFile file_;
  std::uint64_t size_;
  // Bytes of the listed size not yet handed out.
  std::uint64_t left_;
  Whole whole_;
};

// With `reads`, the identity of the file the content comes from is kept for
// the item `item` once all of it was read: a move removes that file and no
// other, and never one that grew past what went into the archive.
std::unique_ptr<MemberSource> local_file(std::string path, std::uint64_t size, LocalSourceReads* reads,
                                         std::size_t item) {
  return std::make_unique<LazySource>(
      [path = std::move(path), size, reads, item]() -> Result<std::unique_ptr<MemberSource>> {
        auto opened = TX_TRY(platform::open_regular_file_for_reading(path, platform::FinalLink::Refuse));
        ::posix_fadvise(opened.handle.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        LocalFileSource::Whole whole;
        // Without `reads` the callback stays empty and the source skips the check at its end.
        if (reads) whole = [reads, item](const struct stat& info) { reads->set_read(item, {info.st_dev, info.st_ino}); };
        return std::make_unique<LocalFileSource>(std::move(opened), size, std::move(whole));
      });
}

// ZipArchive's texts carry a prefix this direction leaves off.
Error bare(Error error) {
  // Takes off at most one prefix and keeps the error's kind; a text with neither prefix passes
  // unchanged.
  std::string text = error.text();
  for (std::string_view prefix : {"Failed to open archive: ", "Failed to read archive: "})
    if (text.starts_with(prefix)) return Error::with_text(error.kind(), text.substr(prefix.size()));
  return error;
}

// An empty member stands for the top of the archive and gives an empty prefix; a normalized "docs"
// gives "docs/", ready for names to be appended.
std::string entry_prefix_of(std::string_view member) {
  std::string prefix = normalize_member_path(member);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  return prefix;
}

ReadIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// The last component of a local source as UTF-8 text, or nothing.
std::optional<std::string> final_component(std::string_view source) {
  while (source.size() > 1 && source.ends_with('/')) source.remove_suffix(1);
  // "/data/docs/" has lost its trailing slash by now and gives "docs". A lone "/" keeps it, leaves
  // an empty name and so gives nothing.
  const std::size_t slash = source.rfind('/');
  std::string name(slash == std::string_view::npos ? source : source.substr(slash + 1));
  if (name.empty() || name == "." || name == ".." || !json::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The state of one copy: it queues the sources with the edit's writer and follows the pieces the
// writer takes. It holds references to the caller's objects, and the writer's callback refers to
// it.
class CopyInto {
 public:
  CopyInto(core::App& app, const std::optional<std::string>& op_id, ArchiveEdit& edit, std::uint64_t files_total,
           std::uint64_t bytes_total, LocalSourceReads* reads)
      : app_(app), op_id_(op_id), edit_(edit), files_total_(files_total), bytes_total_(bytes_total), reads_(reads) {}

  // Pause, cancel and progress for every piece the writer takes.
  Result<void> on_piece(const EntryPiece& piece) {
    since_pause_check_ += piece.piece;
    // Checks at the first data of each entry, so that many small files still react to a pause, and
    // within large ones after every kEditCheckpointBytes.
    if ((piece.entry_done == 0 && piece.piece > 0) || since_pause_check_ >= kEditCheckpointBytes) {
      since_pause_check_ = 0;
      if (wait_if_archive_job_paused(app_, op_id_))
        return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    }
    // Kept members count as well, since the total includes their stored bytes.
    bytes_done_ += piece.piece;
    const auto now = Clock::now();
    // Reports are held to one per 50 ms, except that an empty piece is reported at once.
    if (piece.piece == 0 || now - last_report_ > std::chrono::milliseconds(50)) {
      last_report_ = now;
      const auto found = files_before_.find(std::string(piece.name));
      // Looked up by name because all items may already be queued when the data is written. While
      // the third file is written this gives 2; kept members and unknown names give 0.
      const std::uint64_t files_done = piece.kept || found == files_before_.end() ? 0 : found->second;
      const std::string item = piece.kept ? fmt::format("Preparing archive: {}", piece.name) : std::string(piece.name);
      report_archive_copy_progress(app_, op_id_,
                                   {item, bytes_done_, bytes_total_, files_done, files_total_,
                                    piece.entry_done + piece.piece, piece.entry_size});
    }
    return {};
  }

  Result<void> add_source(const std::string& source, const std::string& prefix) {
    // Tested before the disk is looked at: a source holding "::" is taken as a member location.
    if (const auto location = split_archive_location(source)) return add_member_source(*location, prefix);
    struct stat info {};
    // stat follows links, so a selected link is judged by its target. Inside a folder lstat is
    // used instead, and links are left out.
    if (::stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return add_local_file(source, prefix, info);
    if (::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return add_local_folder(source, prefix, info);
    return fail_text(ErrorKind::Invalid, fmt::format("Source is not a regular file or directory: {}", source));
  }

  // The target archive and its staged file never go into the archive.
  void skip_inside_folders(const struct stat& file) { skipped_.emplace_back(file.st_dev, file.st_ino); }
  CopyDirectionResult take_result() { return std::move(result_); }

 private:
  Result<void> add_file(const std::string& name, std::unique_ptr<MemberSource> data, std::uint64_t size) {
    TX_TRY(edit_.admit(kAdmitWorking));
    // Must be noted before the caller raises the item count: at this moment it is the number of
    // items ahead of this file.
    files_before_[name] = result_.items;
    // The entry carries the time of the copy, not the file's own modification time.
    return edit_.writer().add_file(name, std::move(data), size, std::time(nullptr));
  }

  Result<void> add_folder(const std::string& name) {
    TX_TRY(edit_.admit(kAdmitWorking));
    return edit_.writer().add_folder(name, std::time(nullptr));
  }

  Result<void> add_member_source(const ArchiveLocation& location, const std::string& prefix) {
    TX_TRY(check_copy_source_archive(location.archive));
    auto opened = ZipArchive::open(location.archive);
    if (!opened) return std::unexpected(bare(std::move(opened.error())));
    // libzip pulls the members' data when the new archive is written.
    auto archive = std::make_shared<ZipArchive>(std::move(*opened));
    std::string selection = normalize_member_path(location.member);
    std::string_view trimmed = selection;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    const std::size_t last_slash = trimmed.rfind('/');
    // The selected item keeps its own name but loses the folders above it. For "docs/img" the
    // parent is "docs", so "docs/img/a.png" becomes "img/a.png" below the destination prefix.
    const std::string parent(last_slash == std::string_view::npos ? std::string_view() : trimmed.substr(0, last_slash));
    for (std::uint64_t index = 0; index < archive->entry_count(); ++index) {
      auto info = archive->entry_info(index);
      if (!info) return std::unexpected(std::move(info.error()));
      std::string_view name = info->name;
      std::string_view bare_name = name;
      while (bare_name.ends_with('/')) bare_name.remove_suffix(1);
      if (!entry_matches_prefix(bare_name, selection)) continue;
      std::string_view relative = name;
      // The slash is checked too, so that parent "docs" does not cut a name such as "docs2/a".
      if (!parent.empty() && name.size() > parent.size() && name.starts_with(parent) && name[parent.size()] == '/')
        relative.remove_prefix(parent.size() + 1);
      const std::string entry = prefix + std::string(relative);
      if (name.ends_with('/')) {
        TX_TRY(add_folder(entry));
      } else {
        // Sharing the archive keeps it open until the last of its members has been pulled. No
        // password is passed for them.
        auto opener = [archive, index, entry_info = *info]() -> Result<std::unique_ptr<MemberSource>> {
          return archive->open_entry(index, entry_info, nullptr);
        };
        TX_TRY(add_file(entry, std::make_unique<LazySource>(std::move(opener)), info->size));
      }
      // Folder entries count as items here, whereas folders of a local source do not.
      result_.completed.push_back(fmt::format("{}::{}", location.archive, name));
      ++result_.items;
    }
    return {};
  }

  Result<void> add_local_file(const std::string& source, const std::string& prefix, const struct stat& info) {
    const auto name = final_component(source);
    if (!name) return fail_text(ErrorKind::Invalid, fmt::format("Source has no name to add to the archive: {}", source));
    // The item has no identity yet; it is set once the whole file was read. The 0 used without
    // `reads` is never looked at.
    const std::size_t item = reads_ ? reads_->add_selected(source, false, std::nullopt) : 0;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The same size limits the source and is announced for the entry; the two must agree.
    TX_TRY(add_file(prefix + *name, local_file(source, size, reads_, item), size));
    result_.completed.push_back(source);
    ++result_.items;
    return {};
  }

  Result<void> add_local_folder(const std::string& source, const std::string& prefix, const struct stat& source_info) {
    const auto base = final_component(source);
    if (!base) return fail_text(ErrorKind::Invalid, fmt::format("Source has no name to add to the archive: {}", source));
    // With prefix "new/" and source "/data/docs" this is "new/docs/", and "/data/docs/a/b.txt"
    // goes in as "new/docs/a/b.txt".
    const std::string root = prefix + *base + "/";
    TX_TRY(add_folder(root));
    // The folder item each depth of the walk lists into.
    std::vector<std::size_t> listed_in;
    // Index 0 is the selected folder itself: an entry the walk meets at depth d belongs to the
    // folder at index d. A folder's identity is known at once, as it has no content to read.
    if (reads_) listed_in.push_back(reads_->add_selected(source, true, identity_of(source_info)));
    // None when the item's folder was not recorded: it is then not the
    // move's to remove.
    const auto record = [&](const fs::recursive_directory_iterator& at,
                            const struct stat& info) -> std::optional<std::size_t> {
      if (!reads_) return std::nullopt;
      const auto depth = static_cast<std::size_t>(at.depth());
      if (depth >= listed_in.size()) return std::nullopt;
      const bool folder = S_ISDIR(info.st_mode);
      const std::size_t item = reads_->add_listed(listed_in[depth], at->path().filename().string(), at->path().string(),
                                                  folder, folder ? std::optional(identity_of(info)) : std::nullopt);
      if (folder) {
        // Drops deeper folders left from an earlier branch. After a folder at depth 1, indexes 0
        // and 1 stay and the folder becomes index 2, where its own entries at depth 2 look for it.
        listed_in.resize(depth + 1);
        listed_in.push_back(item);
      }
      return item;
    };
    std::error_code error;
    // With an error code the walk does not throw: a folder that cannot be opened skips the loop
    // and is reported after it.
    fs::recursive_directory_iterator walk(source, error);
    for (const fs::recursive_directory_iterator end; !error && walk != end; walk.increment(error)) {
      const fs::path& path = walk->path();
      std::string relative = path.lexically_relative(source).string();
      struct stat info {};
      // Only what is recorded here as a folder is entered: the walk's own
      // view of an entry may differ from the look just taken.
      if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) walk.disable_recursion_pending();
      // `info` starts zeroed, so a mode of 0 marks an entry lstat could not look at, such as one
      // removed meanwhile. It is passed over without failing the copy.
      if (info.st_mode == 0) continue;
      // Compared by device and inode, so the archive is recognised under any path, hard links
      // included.
      if (std::find(skipped_.begin(), skipped_.end(), std::make_pair(info.st_dev, info.st_ino)) != skipped_.end())
        continue;
      if (S_ISDIR(info.st_mode)) {
        record(walk, info);
        TX_TRY(add_folder(root + json::decode_utf8_lossy(relative) + "/"));
      } else if (S_ISREG(info.st_mode)) {
        // Without an item the file is still added, but its source gets no `reads`, so nothing is
        // recorded for a move to remove.
        const std::optional<std::size_t> item = record(walk, info);
        const auto size = static_cast<std::uint64_t>(info.st_size);
        // File names need not be valid UTF-8: the entry name is decoded lossily, while the file is
        // opened by its exact path.
        TX_TRY(add_file(root + json::decode_utf8_lossy(relative),
                        local_file(path.string(), size, item ? reads_ : nullptr, item.value_or(0)), size));
        result_.completed.push_back(path.string());
        ++result_.items;
      }
    }
    if (error) return fail_text(ErrorKind::Io, error.message());
    // The folder itself is listed as completed only after everything in it was queued.
    result_.completed.push_back(source);
    return {};
  }

  core::App& app_;
  const std::optional<std::string>& op_id_;
  ArchiveEdit& edit_;
  std::uint64_t files_total_;
  std::uint64_t bytes_total_;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t since_pause_check_ = 0;
  Clock::time_point last_report_ = Clock::now();
  // Entry name to the number of items queued before it.
  std::unordered_map<std::string, std::uint64_t> files_before_;
  // Device and inode of the files a folder walk leaves out.
  std::vector<std::pair<dev_t, ino_t>> skipped_;
  LocalSourceReads* reads_;
  CopyDirectionResult result_;
};

}  // namespace

Result<CopyDirectionResult> copy_into_archive(core::App& app, const std::optional<std::string>& op_id,
                                              const std::vector<std::string>& sources,
                                              const std::string& destination, LocalSourceReads* reads) {
  const auto target = split_archive_location(destination);
  if (!target) return fail_text(ErrorKind::Invalid, "Invalid archive path");
  TX_TRY(ensure_archive_editable(target->archive));
  const std::string prefix = entry_prefix_of(target->member);

  // Taken before the target is looked at, so its state is read under the lock.
  auto edit = TX_TRY(ArchiveEdit::lock(app, op_id, "copy", target->archive));
  const CopyCounts counts = TX_TRY(count_archive_copy_sources(sources));

  struct stat target_info {};
  // A target that does not exist is no error: the copy then starts a new archive.
  const bool exists = ::stat(target->archive.c_str(), &target_info) == 0;
  std::optional<EditSourceArchive> old;
  std::uint64_t existing_bytes = 0;
  if (exists) {
    old.emplace(TX_TRY(EditSourceArchive::open(target->archive, "", "")));
    // Kept members are carried over as stored, so their compressed size counts towards progress:
    // 10 MB of sources and 4 MB of stored members make a total of 14 MB.
    for (std::uint64_t index = 0; index < old->entry_count(); ++index)
      existing_bytes += TX_TRY(old->stat(index)).comp_size;
  }
  // The file total is never below the number of sources: 3 sources with 1 counted file give 3.
  CopyInto copy(app, op_id, edit, std::max<std::uint64_t>(counts.files, sources.size()),
                counts.bytes + existing_bytes, reads);
  if (exists) copy.skip_inside_folders(target_info);
  // The callback refers to `copy`, which must stay in place until the commit has returned.
  TX_TRY(edit.start_writer([&copy](const EntryPiece& piece) { return copy.on_piece(piece); }));
  // Has to come after the writer is started and before the first source is walked: a staged file
  // inside a copied folder must be known by then.
  if (struct stat staged_info {}; ::stat(edit.staged_path().c_str(), &staged_info) == 0)
    copy.skip_inside_folders(staged_info);
  // Gathers every failure from queueing to commit in one result, so that the clean-up below is
  // decided in one place.
  const auto written = [&]() -> Result<void> {
    if (old)
      for (std::uint64_t index = 0; index < old->entry_count(); ++index)
        TX_TRY(edit.writer().keep_member(*old, index));
    for (const std::string& source : sources) TX_TRY(copy.add_source(source, prefix));
    return edit.finish_and_commit();
  }();
  if (!written) {
    // Any other failure leaves the staged file beside the archive.
    if (written.error().kind() == ErrorKind::Cancelled) edit.discard_staged();
    return std::unexpected(written.error());
  }
  return copy.take_result();
}

}  // namespace tx::archive
