/*
 * Stores plan entries compactly and rebuilds their paths on request. push compares each entry with
 * the innermost open folder and keeps either a bare name with a parent index or both whole paths;
 * read follows the parent indexes back up. Entries must arrive in plan order, since the
 * open-folder stack and its two path strings carry over from one push to the next.
 */
#include "copyplan/copy_plan_held_entries.h"

#include <optional>

#include "fileops/path_parts.h"

namespace tx::copyplan {
namespace {

void append_component(std::string& path, std::string_view name) {
  if (!path.ends_with('/')) path.push_back('/');
  path.append(name);
}

}  // namespace

// Hands out an offset rather than a view, as a later append may reallocate texts_.
std::uint64_t HeldPlanEntries::keep(std::string_view text) {
  const std::uint64_t at = texts_.size();
  texts_.append(text);
  return at;
}

void HeldPlanEntries::push(const CopyPlanEntry& entry) {
  const bool ends_open = entry.kind == CopyPlanEntryKind::FolderEnd && !open_.empty() &&
                         entry.source == open_source_ && entry.destination == open_destination_;
  // Closing comes before the parent lookup, so a FolderEnd gets the same parent as its
  // FolderStart. With /a and /a/b open, the end of /a/b cuts open_source_ from 4 characters back
  // to 2, leaving /a.
  if (ends_open) {
    open_.pop_back();
    open_source_.resize(open_.empty() ? 0 : open_.back().source_size);
    open_destination_.resize(open_.empty() ? 0 : open_.back().destination_size);
  }
  Held held{.snapshot = entry.snapshot, .kind = entry.kind, .special = entry.special};
  const std::optional<std::string_view> name =
      open_.empty() ? std::nullopt : fileops::name_directly_inside(open_source_, entry.source);
  // One kept name serves both paths, so an entry whose name differs between source and destination
  // is kept with whole paths instead.
  if (name && fileops::name_directly_inside(open_destination_, entry.destination) == name) {
    held.parent = open_.back().index;
    held.source_at = keep(*name);
    held.source_size = static_cast<std::uint32_t>(name->size());
  } else {
    // Not inside the open folder, so not inside any of them either.
    if (entry.kind == CopyPlanEntryKind::FolderStart) open_.clear();
    held.source_at = keep(entry.source);
    held.source_size = static_cast<std::uint32_t>(entry.source.size());
    held.destination_at = keep(entry.destination);
    held.destination_size = static_cast<std::uint32_t>(entry.destination.size());
  }
  const auto index = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(held);
  // kTop means "no parent", so an entry at that index can't be opened as one.
  if (entry.kind == CopyPlanEntryKind::FolderStart && index != kTop) {
    open_source_ = entry.source;
    open_destination_ = entry.destination;
    open_.push_back({index, open_source_.size(), open_destination_.size()});
  }
}

void HeldPlanEntries::append_path(std::size_t index, bool source, std::string& out) const {
  // With /a at index 0, b at 1 and c at 2, reading c collects 2 and 1, starts from /a, then
  // appends b and c. A parent is pushed before its children, so the climb ends.
  std::vector<std::uint32_t> chain;
  auto at = static_cast<std::uint32_t>(index);
  while (entries_[at].parent != kTop) {
    chain.push_back(at);
    at = entries_[at].parent;
  }
  const Held& top = entries_[at];
  out = source ? text(top.source_at, top.source_size) : text(top.destination_at, top.destination_size);
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    const Held& held = entries_[*link];
    append_component(out, text(held.source_at, held.source_size));
  }
}

void HeldPlanEntries::read(std::size_t index, CopyPlanEntry& out) const {
  const Held& held = entries_[index];
  out.kind = held.kind;
  out.special = held.special;
  out.snapshot = held.snapshot;
  append_path(index, true, out.source);
  append_path(index, false, out.destination);
}

}  // namespace tx::copyplan
