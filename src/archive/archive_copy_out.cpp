#include "archive/archive_copy_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_listing.h"
#include "archive/archive_mutation_lock.h"
#include "archive/archive_publication.h"
#include "archive/extracted_file_writer.h"
#include "archive/archive_location.h"
#include "archive/member_read.h"
#include "core/app.h"
#include "fileops/free_space.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"
#include "platform/os_error.h"

namespace tx::archive {

namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t kWriteChunk = 1'048'576;

// A read that failed because the member is no file: the folder fallback
// takes these without a word. Other failures (a password, corrupt data) end
// the copy when the member lists no children either.
bool names_no_file(const Error& error) {
  return error.kind() == ErrorKind::NotFound || error.text().starts_with("RAR entry is a directory: ");
}

// A failure of the system gets the step's prefix; the writer's own refusals
// ("Unsafe archive entry path: {}") pass as they are.
Error prefixed_os(std::string_view prefix, Error error) {
  if (error.os_code() == 0) return error;
  return Error::with_text(error.kind(), fmt::format("{}{}", prefix, error.os_text()));
}

// Where a member's content comes from: the bytes read, or the reader's
// cache file, read in 1 MiB pieces.
class ContentPieces {
 public:
  static Result<ContentPieces> open(const ArchiveFileResponse& content) {
    ContentPieces pieces;
    if (const auto* bytes = std::get_if<ArchiveFileResponse::Bytes>(&content.content)) {
      pieces.bytes_ = &bytes->data;
      return pieces;
    }
    const std::string& path = std::get<ArchiveFileResponse::TempPath>(content.content).path;
    pieces.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (pieces.fd_ < 0)
      return fail_text(ErrorKind::Io,
                       fmt::format("Failed opening archive temporary file: {}", platform::os_error_text(errno)));
    pieces.buffer_.assign(kWriteChunk, 0);
    return pieces;
  }
  ContentPieces() = default;
  ContentPieces(ContentPieces&& other) noexcept
      : bytes_(other.bytes_), at_(other.at_), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  ContentPieces& operator=(ContentPieces&&) = delete;
  ~ContentPieces() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool from_file() const { return fd_ >= 0; }

  // The next piece; empty at the end.
  Result<std::span<const std::uint8_t>> next() {
    if (bytes_) {
      const std::size_t count = std::min(kWriteChunk, bytes_->size() - at_);
      std::span<const std::uint8_t> piece(bytes_->data() + at_, count);
      at_ += count;
      return piece;
    }
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_.data(), buffer_.size());
      if (got >= 0) return std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(got));
      if (errno != EINTR)
        return fail_text(ErrorKind::Io,
                         fmt::format("Failed reading archive temporary file: {}", platform::os_error_text(errno)));
    }
  }

 private:
  const std::vector<std::uint8_t>* bytes_ = nullptr;
  std::size_t at_ = 0;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
};

// The 7z reader hands a folder entry out as an empty file; an empty read is
// looked up in its parent's listing.
bool is_seven_zip_folder(const std::string& archive, const std::string& member, const ArchiveFileResponse& content) {
  const auto* bytes = std::get_if<ArchiveFileResponse::Bytes>(&content.content);
  if (archive_kind_of(archive) != ArchiveKind::SevenZip || !bytes || !bytes->data.empty()) return false;
  std::string path = member;
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto siblings = read_archive(archive, parent);
  if (!siblings) return false;
  return std::any_of(siblings->begin(), siblings->end(),
                     [&](const ArchiveListEntry& row) { return row.is_dir && row.name == name; });
}

std::string first_source_label(const std::vector<std::string>& sources) {
  if (sources.empty()) return "Archive items";
  std::string_view text = sources.front();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const std::size_t cut = text.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  return name.empty() ? "Archive items" : json::decode_utf8_lossy(name);
}

class CopyOut {
 public:
  CopyOut(core::App& app, const ArchiveCopyRequest& request, const FileMasks& masks, CopyCounts totals)
      : app_(app), op_id_(request.op_id), masks_(masks), preserve_(request.preserve_paths),
        overwrite_(request.overwrite.value_or(true)), totals_(totals) {}

  Result<void> copy_item(const std::string& archive, const std::string& member, const fs::path& destination,
                         const std::optional<std::string>& password) {
    if (cancelled()) return cancel();
    auto read = read_archive_member(archive, member, password);
    if (read && !is_seven_zip_folder(archive, member, *read)) return copy_file(archive, member, destination, std::move(*read));
    if (read) read = fail_text(ErrorKind::NotFound, fmt::format("File not found in 7z: {}", member));
    return copy_folder(archive, member, destination, password, std::move(read.error()));
  }

  CopyDirectionResult take_result() { return std::move(result_); }

 private:
  bool cancelled() { return op_id_ && wait_if_archive_job_paused(app_, op_id_); }
  static std::unexpected<Error> cancel() { return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled)); }

  void report(std::string_view item, std::uint64_t item_done, std::uint64_t item_size) {
    report_archive_copy_progress(app_, op_id_,
                                 {item, bytes_done_, totals_.bytes, result_.items, totals_.files, item_done, item_size});
  }

  Result<void> copy_file(const std::string& archive, const std::string& member, const fs::path& destination,
                         ArchiveFileResponse content) {
    if (!matches_file_mask(member, masks_)) return {};
    const fs::path target = TX_TRY(resolve_entry_destination(destination, member, preserve_ == true));
    std::uint64_t size = 0;
    if (const auto* bytes = std::get_if<ArchiveFileResponse::Bytes>(&content.content)) {
      size = bytes->data.size();
    } else {
      std::error_code ignored;
      size = fs::file_size(std::get<ArchiveFileResponse::TempPath>(content.content).path, ignored);
      if (ignored) size = 0;
    }
    report(member, 0, size);
    if (!overwrite_ && TX_TRY(root_->exists(target))) {
      bytes_done_ += size;
      return {};
    }
    std::uint64_t written = 0;
    const auto on_chunk = [&](std::size_t chunk) -> Result<void> {
      written += chunk;
      bytes_done_ += chunk;
      report(member, written, size);
      return {};
    };
    const auto before_chunk = [&]() -> Result<void> {
      if (cancelled()) return cancel();
      return {};
    };
    TX_TRY(write_file(target, content, before_chunk, on_chunk));
    result_.completed.push_back(fmt::format("{}::{}", archive, member));
    ++result_.items;
    return {};
  }

  Result<void> copy_folder(const std::string& archive, const std::string& member, const fs::path& destination,
                           const std::optional<std::string>& password, Error read_error) {
    auto children = read_archive(archive, member);
    if (!children)
      return fail_text(children.error().kind(), fmt::format("Failed to read archive directory: {}", children.error().text()));
    if (children->empty() && !names_no_file(read_error)) return std::unexpected(std::move(read_error));
    fs::path into = destination;
    if (!preserve_) {
      std::string path = member;
      std::replace(path.begin(), path.end(), '\\', '/');
      while (!path.empty() && path.back() == '/') path.pop_back();
      const std::size_t slash = path.rfind('/');
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!name.empty()) {
        into = TX_TRY(safe_join_entry_path(destination, name));
        TX_TRY(root_->make_folders(into));
      }
    }
    for (const auto& child : *children) {
      std::string path;
      if (member.empty() || member == "/")
        path = child.name;
      else if (member.ends_with("::") || member.ends_with('/'))
        path = member + child.name;
      else
        path = member + "/" + child.name;
      TX_TRY(copy_item(archive, path, into, password));
    }
    return {};
  }

 public:
  std::optional<DestinationFolder> root_;

 private:
  // Written under a staged name beside the target, through the destination
  // folder's handle, then published over it: a failed write never truncates
  // the file that was there.
  template <class BeforeChunk, class OnChunk>
  Result<void> write_file(const fs::path& target, const ArchiveFileResponse& content, BeforeChunk&& before_chunk,
                          OnChunk&& on_chunk) {
    auto pieces = TX_TRY(ContentPieces::open(content));
    const std::string_view write_failure = pieces.from_file() ? "Failed copying file: " : "Failed writing file: ";
    if (auto made = root_->make_folders(target.parent_path()); !made && made.error().os_code() == 0)
      return std::unexpected(std::move(made.error()));
    auto created = StagedExtractedFile::create(*root_, target, staged_archive_path(target, "unpack"));
    if (!created) return std::unexpected(prefixed_os(write_failure, std::move(created.error())));
    StagedExtractedFile staged = std::move(*created);
    for (;;) {
      if (auto go_on = before_chunk(); !go_on) {
        staged.discard();
        return go_on;
      }
      auto piece = pieces.next();
      if (!piece) {
        staged.discard();
        return std::unexpected(std::move(piece.error()));
      }
      if (piece->empty()) break;
      if (auto written = staged.write(*piece); !written) {
        staged.discard();
        return std::unexpected(prefixed_os(write_failure, std::move(written.error())));
      }
      TX_TRY(on_chunk(piece->size()));
    }
    if (auto closed = staged.close(); !closed) {
      staged.discard();
      return std::unexpected(prefixed_os(write_failure, std::move(closed.error())));
    }
    return publish_staged_archive(app_, staged.staged_path(), target, true);
  }

  core::App& app_;
  const std::optional<std::string>& op_id_;
  const FileMasks& masks_;
  std::optional<bool> preserve_;
  bool overwrite_;
  CopyCounts totals_;
  std::uint64_t bytes_done_ = 0;
  CopyDirectionResult result_;
};

}  // namespace

Result<CopyDirectionResult> copy_out_of_archives(core::App& app, const ArchiveCopyRequest& request,
                                                 const FileMasks& masks, CopyCounts totals) {
  if (request.op_id) {
    if (auto* registry = app.states().find<operations::OperationRegistry>()) {
      const fileops::FreeSpaceRequest space{*request.op_id, std::string(kCopyOperation),
                                            first_source_label(request.sources), totals.bytes, request.destination};
      if (!fileops::ensure_destination_free_space(app, *registry, space))
        return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled));
    }
  }
  CopyOut copy(app, request, masks, totals);
  copy.root_.emplace(TX_TRY(DestinationFolder::open(request.destination)));
  for (const std::string& source : request.sources) {
    const auto location = split_archive_location(source);
    if (!location) continue;
    std::optional<std::string> password;
    if (request.passwords)
      if (const auto found = request.passwords->find(location->archive); found != request.passwords->end())
        password = found->second;
    TX_TRY(copy.copy_item(location->archive, location->member, request.destination, password));
  }
  return copy.take_result();
}

}  // namespace tx::archive
