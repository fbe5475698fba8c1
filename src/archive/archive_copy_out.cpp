#include "archive/archive_copy_out.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "archive/archive_member_index.h"
#include "archive/archive_mutation_lock.h"
#include "archive/extracted_file_writer.h"
#include "archive/archive_location.h"
#include "archive/libarchive_reader.h"
#include "archive/member_read.h"
#include "archive/publication_batch.h"
#include "archive/unpack_bounds.h"
#include "core/app.h"
#include "fileops/free_space.h"
#include "json/utf8.h"
#include "operations/operation_registry.h"

namespace tx::archive {

namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t kWriteChunk = 1'048'576;

// Turns a failure of decoding a member into the reader's text for it.
using DecodeFailure = std::function<Error(Error)>;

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

std::unexpected<Error> cancel() { return fail_text(ErrorKind::Cancelled, std::string(kOperationCancelled)); }

std::string first_source_label(const std::vector<std::string>& sources) {
  if (sources.empty()) return "Archive items";
  std::string_view text = sources.front();
  while (text.size() > 1 && text.ends_with('/')) text.remove_suffix(1);
  const std::size_t cut = text.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  return name.empty() ? "Archive items" : json::decode_utf8_lossy(name);
}

// The member levels of a path before its last one ("inner.zip::"), or
// nothing: the archive those name is opened once for all members below.
std::string member_chain(const std::string& member) {
  const std::size_t at = member.rfind(kArchiveSeparator);
  return at == std::string::npos ? std::string() : member.substr(0, at + kArchiveSeparator.size());
}

// The name the folder fallback gives a member's folder: its last segment.
std::string folder_name_of(const std::string& member) {
  std::string path = member;
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string child_path(const std::string& member, const std::string& child) {
  if (member.empty() || member == "/") return child;
  if (member.ends_with("::") || member.ends_with('/')) return member + child;
  return member + "/" + child;
}

// The texts a member read gives for what fails while decoding: members up
// to the in-memory size were read whole, larger ones into the cache file.
DecodeFailure decode_failure_of(ArchiveKind kind, std::uint64_t size) {
  const bool whole = size <= kInMemoryMemberLimit;
  std::string prefix;
  switch (kind) {
    case ArchiveKind::Zip:
      prefix = whole ? "Failed to read archive file: " : "Failed to extract large file: ";
      break;
    case ArchiveKind::SevenZip:
      prefix = whole ? "" : "7z extraction failed: ";
      break;
    case ArchiveKind::Rar:
      prefix = whole ? "Failed to read RAR file: " : "RAR extraction failed: ";
      break;
  }
  return [prefix = std::move(prefix)](Error error) { return prefix.empty() ? error : prefixed_error(prefix, error); };
}

std::string_view write_failure_of(std::uint64_t size) {
  return size <= kInMemoryMemberLimit ? "Failed writing file: " : "Failed copying file: ";
}

// One archive of the sources, open for the copy, its directory read once.
struct OpenedArchive {
  std::string archive;  // as the sources name it
  std::string chain;    // the member levels leading into it
  LevelMember located;  // holds an inner archive's copy while it is read
  std::optional<ZipArchive> zip;
  ArchiveMemberIndex index;
  std::optional<std::string> password;  // the outermost archive's only
};

Result<std::unique_ptr<OpenedArchive>> open_archive(const std::string& archive, const std::string& chain,
                                                    const std::optional<std::string>& password) {
  auto opened = std::make_unique<OpenedArchive>();
  opened->archive = archive;
  opened->chain = chain;
  opened->located = TX_TRY(resolve_nested_location(archive, chain, password));
  const ArchiveLevel& level = opened->located.level;
  if (level.outermost) opened->password = password;
  if (level.kind == ArchiveKind::Zip) {
    opened->zip.emplace(TX_TRY(ZipArchive::open(level.path)));
    opened->index = ArchiveMemberIndex::of_zip(*opened->zip);
    return opened;
  }
  auto stream = StreamArchive::open(level.path, level.kind);
  if (!stream)
    return fail(prefixed_error(level.kind == ArchiveKind::SevenZip ? "Failed to open 7z: " : "Failed to open RAR: ",
                               stream.error()));
  opened->index = ArchiveMemberIndex::of_stream(*stream, level.kind);
  return opened;
}

// A 7z or RAR member to be written in the pass over its archive.
struct GatheredFile {
  std::size_t position = 0;  // in the archive's order
  std::size_t sequence = 0;  // in the copy's order
  std::string member;
  fs::path target;
  std::uint64_t size = 0;
  bool superseded = false;  // a later member replaces it: counted, never written
};

class CopyOut {
 public:
  CopyOut(core::App& app, const ArchiveCopyRequest& request, const FileMasks& masks, CopyCounts totals,
          DestinationFolder root)
      : app_(app), op_id_(request.op_id), masks_(masks), preserve_(request.preserve_paths),
        overwrite_(request.overwrite.value_or(true)), totals_(totals), root_(std::move(root)),
        batch_(app, true, [] { return Result<std::optional<operations::OperationAdmission>>(std::nullopt); }),
        free_bytes_(free_space_at(root_.root().c_str())) {}

  Result<void> copy_source(const std::string& archive, const std::string& member, const fs::path& destination,
                           const std::optional<std::string>& password) {
    if (cancelled()) return cancel();
    const std::string chain = member_chain(member);
    if (!opened_ || opened_->archive != archive || opened_->chain != chain) {
      TX_TRY(write_gathered());
      opened_.reset();
      auto opened = open_archive(archive, chain, password);
      // Neither a read nor a listing gets past an archive that cannot be opened.
      if (!opened)
        return fail_text(opened.error().kind(),
                         fmt::format("Failed to read archive directory: {}", opened.error().text()));
      opened_ = std::move(*opened);
    }
    return copy_item(member, destination);
  }

  // Writes what was gathered and publishes what waits, after the last
  // source or a failure (files written before it stay, as they would one by
  // one); a cancelled copy writes nothing more.
  Result<void> finish(Result<void> copied) {
    if (!copied && copied.error().kind() == ErrorKind::Cancelled) gathered_.clear();
    auto written = write_gathered();
    auto published = batch_.flush();
    TX_TRY(copied);
    TX_TRY(written);
    TX_TRY(published);
    return {};
  }

  CopyDirectionResult take_result() { return std::move(result_); }

 private:
  bool cancelled() { return op_id_ && wait_if_archive_job_paused(app_, op_id_); }

  void report(std::string_view item, std::uint64_t item_done, std::uint64_t item_size) {
    report_archive_copy_progress(app_, op_id_,
                                 {item, bytes_done_, totals_.bytes, result_.items, totals_.files, item_done, item_size});
  }

  Result<bool> present(const fs::path& target) const { return batch_.holds(target) || TX_TRY(root_.exists(target)); }

  std::string inner_of(const std::string& member) const { return member.substr(opened_->chain.size()); }

  Result<void> copy_item(const std::string& member, const fs::path& destination) {
    if (cancelled()) return cancel();
    auto found = opened_->index.find_file(normalize_member_path(inner_of(member)));
    if (!found) return copy_folder(member, destination, std::move(found.error()));
    if (!opened_->zip) return gather_file(member, destination, *found);

    const ZipEntryInfo& info = *opened_->index.members()[*found].zip;
    const std::string& level_path = opened_->located.level.path;
    const std::optional<std::string>& password = opened_->password;
    const bool encrypted = info.encryption != ZIP_EM_NONE;
    if (encrypted && (!password || password->empty()))
      return copy_folder(member, destination, coded_failure(kPasswordRequired, level_path));
    auto source = opened_->zip->open_entry(*found, info, encrypted ? password->c_str() : nullptr);
    if (!source)
      return copy_folder(member, destination,
                         is_wrong_password(source.error()) ? coded_failure(kInvalidPassword, level_path)
                                                           : std::move(source.error()));

    if (!matches_file_mask(member, masks_)) return {};
    const fs::path target = TX_TRY(resolve_entry_destination(destination, member, preserve_ == true));
    report(member, 0, info.size);
    if (!overwrite_ && TX_TRY(present(target))) {
      bytes_done_ += info.size;
      return {};
    }
    const DecodeFailure decode_failure =
        data_failure_is_wrong_password(info)
            ? DecodeFailure([&](Error) { return coded_failure(kInvalidPassword, level_path); })
            : decode_failure_of(ArchiveKind::Zip, info.size);
    const fs::path targets[] = {target};
    TX_TRY(write_member(**source, member, info.size, info.packed, targets, decode_failure));
    result_.completed.push_back(fmt::format("{}::{}", opened_->archive, member));
    ++result_.items;
    return {};
  }

  // A 7z or RAR file member waits for the pass over its archive; which of
  // several members for one target wins is decided here, as writing them
  // one by one in this order would.
  Result<void> gather_file(const std::string& member, const fs::path& destination, std::size_t position) {
    if (!matches_file_mask(member, masks_)) return {};
    const fs::path target = TX_TRY(resolve_entry_destination(destination, member, preserve_ == true));
    const std::uint64_t size = opened_->index.members()[position].size;
    const auto earlier = gathered_targets_.find(target.string());
    if (!overwrite_ && (earlier != gathered_targets_.end() || TX_TRY(present(target)))) {
      report(member, 0, size);
      bytes_done_ += size;
      return {};
    }
    if (earlier != gathered_targets_.end()) gathered_[earlier->second].superseded = true;
    gathered_targets_[target.string()] = gathered_.size();
    gathered_.push_back({position, sequence_++, member, target, size, false});
    return {};
  }

  Result<void> copy_folder(const std::string& member, const fs::path& destination, Error read_error) {
    auto children = opened_->index.children(inner_of(member));
    if (!children)
      return fail_text(children.error().kind(), fmt::format("Failed to read archive directory: {}", children.error().text()));
    if (children->empty() && !names_no_file(read_error)) return fail(read_error);
    fs::path into = destination;
    if (!preserve_) {
      const std::string name = folder_name_of(member);
      if (!name.empty()) {
        into = TX_TRY(safe_join_entry_path(destination, name));
        TX_TRY(root_.make_folders(into));
      }
    }
    for (const auto& child : *children) TX_TRY(copy_item(child_path(member, child.name), into));
    return {};
  }

  // One pass over the open 7z or RAR archive writes every gathered member,
  // in the archive's order; they count as completed in the copy's order.
  Result<void> write_gathered() {
    if (gathered_.empty()) return {};
    std::vector<GatheredFile> files = std::move(gathered_);
    gathered_.clear();
    gathered_targets_.clear();
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].position < files[b].position; });
    std::vector<std::size_t> completed;
    auto written = write_in_archive_order(files, order, completed);
    std::sort(completed.begin(), completed.end(),
              [&](std::size_t a, std::size_t b) { return files[a].sequence < files[b].sequence; });
    for (const std::size_t i : completed)
      result_.completed.push_back(fmt::format("{}::{}", opened_->archive, files[i].member));
    return written;
  }

  Result<void> write_in_archive_order(const std::vector<GatheredFile>& files, const std::vector<std::size_t>& order,
                                      std::vector<std::size_t>& completed) {
    const ArchiveLevel& level = opened_->located.level;
    const bool seven_zip = level.kind == ArchiveKind::SevenZip;
    auto archive = StreamArchive::open(level.path, level.kind);
    if (!archive) return fail(prefixed_error(seven_zip ? "Failed to open 7z: " : "Failed to open RAR: ", archive.error()));
    std::size_t position = 0;
    for (std::size_t next = 0; next < order.size();) {
      const GatheredFile& first = files[order[next]];
      auto entry = archive->next();
      if (!entry) return fail(seven_zip ? entry.error() : prefixed_error("Failed to read RAR entry: ", entry.error()));
      // The archive changed since its headers were read: the member is gone.
      if (!*entry || (position == first.position && (*entry)->name != opened_->index.members()[position].lookup))
        return fail_text(ErrorKind::NotFound, fmt::format("File not found in {}: {}", seven_zip ? "7z" : "RAR",
                                                          normalize_member_path(inner_of(first.member))));
      if (position++ != first.position) continue;
      std::size_t end = next;
      std::vector<fs::path> targets;
      const GatheredFile* writer = nullptr;
      while (end < order.size() && files[order[end]].position == first.position) {
        const GatheredFile& file = files[order[end++]];
        if (file.superseded) {
          report(file.member, 0, file.size);
          bytes_done_ += file.size;
          continue;
        }
        if (writer == nullptr) writer = &file;
        targets.push_back(file.target);
      }
      if (writer != nullptr) {
        auto content = archive->content();
        report(writer->member, 0, writer->size);
        TX_TRY(write_member(*content, writer->member, writer->size, writer->size, targets,
                            decode_failure_of(level.kind, writer->size)));
        // Each further target of the same member counts its bytes too.
        bytes_done_ += writer->size * (targets.size() - 1);
      }
      for (; next < end; ++next) {
        completed.push_back(order[next]);
        ++result_.items;
      }
    }
    return {};
  }

  // Writes the member's content to a staged file beside each target, then
  // publishes them: a failed write never truncates the file that was there.
  Result<void> write_member(MemberSource& source, std::string_view member, std::uint64_t size, std::uint64_t packed,
                            std::span<const fs::path> targets, const DecodeFailure& decode_failure) {
    TX_TRY(check_unpack_size(member, size, packed, free_bytes_));
    const std::string_view write_failure = write_failure_of(size);
    std::vector<StagedExtractedFile> staged;
    const auto discard_all = [&] {
      for (StagedExtractedFile& file : staged) file.discard();
    };
    for (const fs::path& target : targets) {
      if (auto made = root_.make_folders(target.parent_path()); !made && made.error().os_code() == 0) {
        discard_all();
        return fail(made.error());
      }
      auto created = StagedExtractedFile::create(root_, target, staged_archive_path(target, "unpack"));
      if (!created) {
        discard_all();
        return fail(prefixed_os(write_failure, std::move(created.error())));
      }
      staged.push_back(std::move(*created));
    }
    std::uint64_t written = 0;
    std::optional<Error> own_failure;
    auto drained = drain_member(
        source, size, member,
        [&](std::span<const std::uint8_t> piece) -> Result<void> {
          if (cancelled()) own_failure = cancel().error();
          for (std::size_t i = 0; !own_failure && i < staged.size(); ++i)
            if (auto put = staged[i].write(piece); !put) own_failure = prefixed_os(write_failure, std::move(put.error()));
          if (own_failure) return fail(*own_failure);
          written += piece.size();
          bytes_done_ += piece.size();
          report(member, written, size);
          return {};
        },
        kWriteChunk);
    // The pause point before the end of the content, as before every piece.
    if (drained && cancelled()) own_failure = cancel().error();
    if (!drained || own_failure) {
      discard_all();
      if (own_failure) return fail(*own_failure);
      if (drained.error().kind() == ErrorKind::TooLarge) return fail(drained.error());
      return fail(decode_failure(std::move(drained.error())));
    }
    for (StagedExtractedFile& file : staged) {
      if (auto closed = file.close(); !closed) {
        discard_all();
        return fail(prefixed_os(write_failure, std::move(closed.error())));
      }
    }
    for (std::size_t i = 0; i < staged.size(); ++i)
      TX_TRY(batch_.publish(root_, staged[i].take_hold(), staged[i].staged_path(), targets[i], member, written));
    return {};
  }

  core::App& app_;
  const std::optional<std::string>& op_id_;
  const FileMasks& masks_;
  std::optional<bool> preserve_;
  bool overwrite_;
  CopyCounts totals_;
  DestinationFolder root_;
  // Copying out asks for no admissions: the operation's registration alone
  // stands for it.
  PublicationBatch batch_;
  std::optional<std::uint64_t> free_bytes_;
  std::uint64_t bytes_done_ = 0;
  CopyDirectionResult result_;
  std::unique_ptr<OpenedArchive> opened_;
  std::vector<GatheredFile> gathered_;
  std::unordered_map<std::string, std::size_t> gathered_targets_;
  std::size_t sequence_ = 0;
};

}  // namespace

Result<CopyDirectionResult> copy_out_of_archives(core::App& app, const ArchiveCopyRequest& request,
                                                 const FileMasks& masks, CopyCounts totals) {
  if (request.op_id) {
    if (auto* registry = app.states().find<operations::OperationRegistry>()) {
      const fileops::FreeSpaceRequest space{*request.op_id, std::string(kCopyOperation),
                                            first_source_label(request.sources), totals.bytes, request.destination};
      if (!fileops::ensure_destination_free_space(app, *registry, space)) return cancel();
    }
  }
  CopyOut copy(app, request, masks, totals, TX_TRY(DestinationFolder::open(request.destination)));
  auto copied = [&]() -> Result<void> {
    for (const std::string& source : request.sources) {
      const auto location = split_archive_location(source);
      if (!location) continue;
      std::optional<std::string> password;
      if (request.passwords)
        if (const auto found = request.passwords->find(location->archive); found != request.passwords->end())
          password = found->second;
      TX_TRY(copy.copy_source(location->archive, location->member, request.destination, password));
    }
    return {};
  }();
  TX_TRY(copy.finish(std::move(copied)));
  return copy.take_result();
}

}  // namespace tx::archive
