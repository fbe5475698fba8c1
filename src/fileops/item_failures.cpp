/*
 * Keeps the per-item failure texts of an operation and builds new ones by looking at the disk
 * afterwards. Merging and removing both compare item keys, never error wording, so two different
 * errors for one item count as the same entry. The two disk checks return fresh lists and leave it
 * to the caller to merge them into an existing one.
 */
#include "fileops/item_failures.h"

#include <sys/stat.h>

#include <algorithm>

#include "fileops/path_parts.h"
#include "platform/white_space.h"

namespace tx::fileops {
namespace {

// Any lstat failure counts as absent, a refused permission as well as a missing entry.
bool entry_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

// An empty item leaves item_ unset, so the text gets no leading ": " and its key is then cut from
// the error.
FailureText FailureText::of_item(std::string item, std::string error) {
  FailureText failure;
  if (!item.empty()) failure.item_ = std::move(item);
  failure.error_ = std::move(error);
  return failure;
}

FailureText FailureText::of_text(std::string text) {
  FailureText failure;
  failure.error_ = std::move(text);
  return failure;
}

std::string FailureText::text() const {
  if (!item_) return error_;
  return *item_ + ": " + error_;
}

// For the lone text "a.txt: Access denied" the key is "a.txt"; without a colon, substr receives
// npos and takes the whole text.
std::string FailureText::item_key() const {
  if (item_) return std::string(platform::trim_white_space(*item_));
  const std::size_t colon = error_.find(':');
  return std::string(platform::trim_white_space(std::string_view(error_).substr(0, colon)));
}

std::string FailureText::error_part() const {
  if (item_) return std::string(platform::trim_white_space(error_));
  const std::size_t colon = error_.find(':');
  if (colon == std::string::npos) return error_;
  return std::string(platform::trim_white_space(std::string_view(error_).substr(colon + 1)));
}

// For a lone text the search also covers the part that serves as its key.
bool FailureText::error_contains(std::string_view part) const {
  return error_.find(part) != std::string::npos;
}

void merge_item_failures(FailureList& list, std::span<const FailureText> more) {
  for (const FailureText& text : more) {
    const std::string key = text.item_key();
    const bool known = std::ranges::any_of(
        list, [&](const FailureText& listed) { return listed.item_key() == key; });
    if (!known) list.push_back(text);
  }
}

// The key is copied before erasing starts, so the given text may itself be an element of the list.
void remove_entries_sharing_prefix(FailureList& list, const FailureText& text) {
  const std::string key = text.item_key();
  std::erase_if(list, [&](const FailureText& listed) { return listed.item_key() == key; });
}

std::vector<std::string> failure_texts(const FailureList& list) {
  std::vector<std::string> texts;
  texts.reserve(list.size());
  for (const FailureText& failure : list) texts.push_back(failure.text());
  return texts;
}

FailureList collect_items_still_present(std::span<const std::string> paths) {
  FailureList present;
  for (const std::string& path : paths) {
    if (entry_exists(path)) {
      present.push_back(FailureText::of_item(item_name_of(path), "Item is still present after delete"));
    }
  }
  return present;
}

// Only the name is looked up in the destination, so an entry that was there before the move also
// counts as arrived.
FailureList verify_move_sources(std::span<const std::string> sources,
                                std::string_view destination) {
  FailureList left;
  for (const std::string& source : sources) {
    if (!entry_exists(source)) continue;
    const auto name = final_component(source);
    const bool arrived = name && entry_exists(join_path(destination, *name));
    left.push_back(FailureText::of_item(item_name_of(source),
                                        arrived ? "Move did not complete cleanly"
                                                : "Item is still present in the source after move"));
  }
  return left;
}

}  // namespace tx::fileops
