#include "copyplan/simple_move.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "copyplan/first_generation_events.h"
#include "copyplan/simple_copy.h"
#include "copyplan/simple_copy_checks.h"
#include "fileops/file_data_copy.h"
#include "fileops/item_tree_removal.h"
#include "fileops/path_parts.h"
#include "platform/os_error.h"

namespace tx::copyplan {
namespace {

constexpr std::string_view kMoveOperation = "move";

// Every failure of the move's fallback reads as the system's text alone.
Error plain(const Error& error) {
  if (error.os_code() == 0) return error;
  return Error::from_errno(error.os_code(), error.path())
      .with_fixed_text(platform::os_error_text(error.os_code()));
}
std::unexpected<Error> fail_plain(int code, std::string path = {}) {
  return fail(plain(Error::from_errno(code, std::move(path))));
}

// The system file copy: a file's content with its mode and times, through
// a temporary that replaces the target only when whole. A link is read
// through, as a copy of the file it names.
Result<void> copy_file_plain(const std::string& source, const std::string& target) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(source.c_str(), nullptr), &std::free);
  if (!real) return fail_plain(errno, source);
  auto copied = fileops::copy_regular_file(real.get(), target, fileops::PublishMode::ReplaceExisting,
                                           [](std::uint64_t) { return false; });
  if (!copied) return fail(plain(copied.error()));
  return {};
}

Result<void> move_by_copy(const SimpleCopyItem& item) {
  if (is_followed_folder(item.source)) {
    TX_TRY(refuse_folder_link_loops(item));
    TX_TRY(copy_folder_tree_plain(item.source, item.target));
  } else {
    TX_TRY(copy_file_plain(item.source, item.target));
  }
  if (auto removed = fileops::remove_item_tree(item.source); !removed) return fail(plain(removed.error()));
  return {};
}

}  // namespace

Result<void> copy_folder_tree_plain(const std::string& source, const std::string& target) {
  if (const int made = make_folder_tree(target); made != 0) return fail_plain(made, target);
  const FolderListing listing = open_folder_listing(source);
  if (!listing) return fail_plain(errno, source);
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail_plain(errno, source);
      return {};
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string from = fileops::join_path(source, name);
    const std::string to = fileops::join_path(target, name);
    if (is_followed_folder(from)) TX_TRY(copy_folder_tree_plain(from, to));
    else TX_TRY(copy_file_plain(from, to));
  }
}

Result<records::OperationResult> move_items_simply(core::App& app, std::span<const std::string> sources,
                                                   const std::string& destination) {
  const std::vector<SimpleCopyItem> items = TX_TRY(plan_simple_targets(sources, destination));
  for (const SimpleCopyItem& item : items) TX_TRY(refuse_target_inside_source(item));
  const std::uint64_t total = items.size();
  for (std::uint64_t index = 0; index < total; ++index) {
    const SimpleCopyItem& item = items[index];
    send_operation_progress_event(app, kMoveOperation, fileops::final_component(item.source).value_or(""),
                                  index, total, index, total);
    // A folder onto an existing folder fails here (unless that one is
    // empty) and is merged by the copy below, as is a move to another
    // file system; the rename's own error says nothing the user needs.
    if (::rename(item.source.c_str(), item.target.c_str()) == 0) continue;
    TX_TRY(move_by_copy(item));
  }
  send_operation_complete_event(app, kMoveOperation, total);
  return records::OperationResult{.success = true,
                                  .message = fmt::format("Moved {} item(s)", total),
                                  .files_processed = total};
}

}  // namespace tx::copyplan
