#include "portable_metadata/item_overlays.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "platform/lowercase_text.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/tags.h"

namespace tx::portable_metadata {

namespace {

constexpr std::array<std::string_view, 7> kRawExtensions = {"cr2", "cr3", "nef", "arw", "dng", "raf", "rw2"};
constexpr std::array<std::string_view, 3> kStillExtensions = {"jpg", "jpeg", "heic"};
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "mkv", "avi", "mov", "webm"};
constexpr std::array<std::string_view, 8> kVideoCompanionExtensions = {"jpg", "jpeg", "png", "webp",
                                                                       "srt", "ass", "vtt", "nfo"};
constexpr std::array<std::string_view, 2> kMotionClipExtensions = {"mov", "mp4"};
constexpr std::array<std::string_view, 6> kPrimaryExtensions = {"jpg", "jpeg", "heic", "mp4", "mkv", "mov"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view extension) {
  return std::find(set.begin(), set.end(), extension) != set.end();
}

template <std::size_t N>
bool any_in(const std::vector<std::string_view>& extensions, const std::array<std::string_view, N>& set) {
  return std::any_of(extensions.begin(), extensions.end(), [&](const auto& each) { return is_one_of(set, each); });
}

std::string_view stack_kind_of(const std::vector<std::string_view>& extensions) {
  if (any_in(extensions, kRawExtensions) && any_in(extensions, kStillExtensions)) return "raw-pair";
  if (any_in(extensions, kVideoExtensions) && any_in(extensions, kVideoCompanionExtensions)) return "media-companion";
  if (any_in(extensions, kStillExtensions) && any_in(extensions, kMotionClipExtensions)) return "live-photo";
  return {};
}

// Outside the root an item's key is its whole path: it matches no stored row.
std::string overlay_item_key(std::string_view root, std::string_view path) {
  auto key = relative_item_key(root, path);
  return key ? std::move(*key) : normalize_path_key(path);
}

Result<std::optional<LabelDefinition>> overlay_label(
    platform::SqliteStatement& read, const std::string& key,
    const std::unordered_map<std::string_view, const LabelDefinition*>& labels) {
  read.reset();
  read.bind(1, key);
  if (!TX_TRY(read.step())) return std::optional<LabelDefinition>();
  auto id = TX_TRY(read.optional_text(0));
  if (!id) return std::optional<LabelDefinition>();
  const auto found = labels.find(*id);
  if (found == labels.end()) return std::optional<LabelDefinition>();
  return std::optional<LabelDefinition>(*found->second);
}

// Rows that cannot be read are passed over and a failed step ends the list:
// the tags found so far still show.
std::vector<TagDefinition> overlay_tags(platform::SqliteStatement& read, const std::string& key,
                                        const std::unordered_map<std::string_view, const TagDefinition*>& tags) {
  std::vector<TagDefinition> found;
  read.reset();
  read.bind(1, key);
  for (auto more = read.step(); more && *more; more = read.step()) {
    const auto id = read.text(0);
    if (!id) continue;
    if (const auto tag = tags.find(*id); tag != tags.end()) found.push_back(*tag->second);
  }
  return found;
}

struct PinnedStackReads {
  platform::SqliteStatement membership;
  platform::SqliteStatement stack;
  platform::SqliteStatement members;
};

Result<std::optional<MediaStack>> pinned_stack(PinnedStackReads& reads, const std::string& key) {
  reads.membership.reset();
  reads.membership.bind(1, key);
  if (!TX_TRY(reads.membership.step())) return std::optional<MediaStack>();
  MediaStack stack{.id = TX_TRY(reads.membership.text(0))};
  reads.membership.reset();
  reads.stack.reset();
  reads.stack.bind(1, stack.id);
  if (!TX_TRY(reads.stack.step())) return fail_text(ErrorKind::NotFound, "Query returned no rows");
  stack.primary_path = TX_TRY(reads.stack.text(0));
  stack.kind = TX_TRY(reads.stack.text(1));
  stack.auto_detected = TX_TRY(reads.stack.integer(2)) != 0;
  reads.stack.reset();
  reads.members.reset();
  reads.members.bind(1, stack.id);
  for (auto more = reads.members.step(); more && *more; more = reads.members.step()) {
    if (auto member = reads.members.text(0)) stack.children.push_back(std::move(*member));
  }
  return std::optional<MediaStack>(std::move(stack));
}

}  // namespace

std::optional<MediaNameParts> media_name_parts(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return std::nullopt;
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return MediaNameParts{.stem = name};
  return MediaNameParts{.stem = name.substr(0, dot), .extension = name.substr(dot + 1)};
}

DetectedMediaStacks detect_media_stacks(std::string_view root, const std::vector<std::string>& paths) {
  DetectedMediaStacks detected;
  detected.stack_of_request.assign(paths.size(), DetectedMediaStacks::kNoStack);
  // The key carries no folder: equal stems in two folders of one request
  // share a group. Groups are independent, so the order they are visited in
  // changes nothing.
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  groups.reserve(paths.size());
  std::vector<std::optional<std::string_view>> extensions_of(paths.size());
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const auto parts = media_name_parts(paths[index]);
    if (!parts) continue;
    extensions_of[index] = parts->extension;
    groups[platform::lowercase_text(parts->stem)].push_back(index);
  }
  std::vector<std::string_view> extensions;
  std::vector<std::optional<std::string>> member_extensions;
  for (auto& [group_key, members] : groups) {
    if (members.size() < 2) continue;
    // Equal texts (a path asked twice) may come in either order.
    std::sort(members.begin(), members.end(),
              [&](std::size_t left, std::size_t right) { return paths[left] < paths[right]; });
    extensions.clear();
    member_extensions.clear();
    for (const auto member : members) {
      const auto& extension = extensions_of[member];
      member_extensions.push_back(extension ? std::optional(platform::lowercase_text(*extension)) : std::nullopt);
    }
    // Views only once the texts stay where they are.
    for (const auto& extension : member_extensions) {
      if (extension) extensions.emplace_back(*extension);
    }
    const auto kind = stack_kind_of(extensions);
    if (kind.empty()) continue;
    std::size_t primary = 0;
    for (std::size_t position = 0; position < members.size(); ++position) {
      if (member_extensions[position] && is_one_of(kPrimaryExtensions, *member_extensions[position])) {
        primary = position;
        break;
      }
    }
    MediaStack stack{.id = "auto:" + std::string(kind) + ":" + group_key, .kind = std::string(kind),
                     .auto_detected = true};
    stack.children.reserve(members.size());
    for (const auto member : members) stack.children.push_back(overlay_item_key(root, paths[member]));
    stack.primary_path = stack.children[primary];
    for (const auto member : members) detected.stack_of_request[member] = detected.stacks.size();
    detected.stacks.push_back(std::move(stack));
  }
  return detected;
}

Result<ItemOverlays> read_item_overlays(std::string_view root, const std::vector<std::string>& paths) {
  auto connection = TX_TRY(open_metadata_store(root));
  // One read transaction for the call: every item sees the same committed
  // state, and the reads do not take and release the store's read lock once
  // per statement (three per item). It blocks no writer.
  auto snapshot = TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED"));
  const auto labels = TX_TRY(list_labels(connection));
  const auto tags = TX_TRY(read_tag_catalog(connection));
  std::unordered_map<std::string_view, const LabelDefinition*> label_index;
  for (const auto& label : labels) label_index.emplace(label.id, &label);  // the first of an id stands
  std::unordered_map<std::string_view, const TagDefinition*> tag_index;
  for (const auto& tag : tags) tag_index.emplace(tag.id, &tag);
  const auto detected = detect_media_stacks(root, paths);

  auto label_read = TX_TRY(connection.prepare("SELECT label_id FROM item_metadata WHERE rel_path = ?1"));
  auto tag_read = TX_TRY(connection.prepare("SELECT tag_id FROM item_tags WHERE rel_path = ?1 ORDER BY tag_id"));
  PinnedStackReads stack_reads{
      .membership = TX_TRY(connection.prepare("SELECT stack_id FROM stack_items WHERE rel_path = ?1 LIMIT 1")),
      .stack = TX_TRY(connection.prepare("SELECT primary_rel_path, kind, auto_detected FROM stacks WHERE id = ?1")),
      .members = TX_TRY(connection.prepare("SELECT rel_path FROM stack_items WHERE stack_id = ?1 ORDER BY sort_order")),
  };

  ItemOverlays overlays;
  for (std::size_t index = 0; index < paths.size(); ++index) {
    const auto& path = paths[index];
    ItemOverlay overlay{.path = path};
    std::optional<MediaStack> pinned;
    if (const auto key = relative_item_key(root, path)) {
      overlay.label = TX_TRY(overlay_label(label_read, *key, label_index));
      overlay.tags = overlay_tags(tag_read, *key, tag_index);
      pinned = TX_TRY(pinned_stack(stack_reads, *key));
    }
    if (pinned) {
      overlay.stack = std::move(pinned);
    } else if (const auto* stack = detected.for_request(index)) {
      overlay.stack = *stack;
    }
    overlays.insert_or_assign(path, std::move(overlay));
  }
  TX_TRY(snapshot.commit());
  return overlays;
}

}  // namespace tx::portable_metadata
