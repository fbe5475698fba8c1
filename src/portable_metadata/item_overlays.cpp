#include "portable_metadata/item_overlays.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <unordered_map>

#include "platform/lowercase_text.h"
#include "platform/sqlite_database.h"
#include "portable_metadata/label_workflows.h"
#include "portable_metadata/metadata_store.h"
#include "portable_metadata/stored_overlay_rows.h"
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

namespace {

// What one call's overlays are made from, read inside one read transaction:
// every item sees the same committed state, and the reads do not take and
// release the store's read lock once per statement. It blocks no writer.
struct OverlaySources {
  static constexpr std::size_t kOutside = static_cast<std::size_t>(-1);
  std::vector<LabelDefinition> labels;
  std::vector<TagDefinition> tags;
  std::unordered_map<std::string_view, const LabelDefinition*> label_index;
  std::unordered_map<std::string_view, const TagDefinition*> tag_index;
  DetectedMediaStacks detected;
  std::vector<std::size_t> key_of_request;  // into stored, or kOutside
  std::vector<StoredItemRows> stored;

  // The overlay of the request at `index`, written over what `overlay` held
  // so that one record serves a whole listing without new allocations.
  void fill(std::size_t index, const std::string& path, ItemOverlay& overlay) const {
    overlay.path = path;
    overlay.tags.clear();
    const StoredItemRows* rows = key_of_request[index] == kOutside ? nullptr : &stored[key_of_request[index]];
    const LabelDefinition* label = nullptr;
    if (rows != nullptr && rows->label_id) {
      if (const auto found = label_index.find(*rows->label_id); found != label_index.end()) label = found->second;
    }
    if (label != nullptr)
      overlay.label = *label;
    else
      overlay.label.reset();
    if (rows != nullptr) {
      for (const auto& id : rows->tag_ids) {
        if (const auto tag = tag_index.find(id); tag != tag_index.end()) overlay.tags.push_back(*tag->second);
      }
    }
    if (rows != nullptr && rows->pinned_stack) {
      overlay.stack = rows->pinned_stack;
    } else if (const auto* stack = detected.for_request(index)) {
      overlay.stack = *stack;
    } else {
      overlay.stack.reset();
    }
  }
};

Result<void> read_stored_rows(platform::SqliteConnection& connection, std::optional<platform::SqliteTransaction>& snapshot,
                              std::string_view root, const std::vector<std::string>& paths, OverlaySources& sources) {
  // The distinct keys of the items inside the root, in request order.
  std::vector<std::string> keys;
  sources.key_of_request.assign(paths.size(), OverlaySources::kOutside);
  {
    std::unordered_map<std::string, std::size_t> known;
    known.reserve(paths.size());
    for (std::size_t index = 0; index < paths.size(); ++index) {
      auto key = relative_item_key(root, paths[index]);
      if (!key) continue;
      const auto [at, added] = known.try_emplace(std::move(*key), keys.size());
      if (added) keys.push_back(at->first);
      sources.key_of_request[index] = at->second;
    }
  }
  if (auto stored = read_stored_rows_at_once(connection, keys)) {
    sources.stored = std::move(*stored);
    return {};
  }
  // A failure of SQLite's own may have ended the transaction.
  if (!connection.in_transaction()) {
    snapshot.reset();
    snapshot.emplace(TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED")));
  }
  sources.stored = TX_TRY(read_stored_rows_one_by_one(connection, keys));
  return {};
}

// Calls `each(index, overlay)` for the requests at `order`, one record filled
// afresh for each.
template <class Each>
Result<void> visit_item_overlays(std::string_view root, const std::vector<std::string>& paths,
                                 const std::vector<std::size_t>& order, Each&& each) {
  auto connection = TX_TRY(open_metadata_store(root));
  std::optional<platform::SqliteTransaction> snapshot;
  snapshot.emplace(TX_TRY(platform::SqliteTransaction::begin(connection, "BEGIN DEFERRED")));
  OverlaySources sources;
  sources.labels = TX_TRY(list_labels(connection));
  sources.tags = TX_TRY(read_tag_catalog(connection));
  for (const auto& label : sources.labels) sources.label_index.emplace(label.id, &label);  // the first of an id stands
  for (const auto& tag : sources.tags) sources.tag_index.emplace(tag.id, &tag);
  sources.detected = detect_media_stacks(root, paths);
  TX_TRY(read_stored_rows(connection, snapshot, root, paths, sources));
  ItemOverlay overlay;
  for (const auto index : order) {
    sources.fill(index, paths[index], overlay);
    each(index, overlay);
  }
  TX_TRY(snapshot->commit());
  return {};
}

}  // namespace

Result<ItemOverlays> read_item_overlays(std::string_view root, const std::vector<std::string>& paths) {
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  ItemOverlays overlays;
  TX_TRY(visit_item_overlays(root, paths, order, [&](std::size_t index, const ItemOverlay& overlay) {
    overlays.insert_or_assign(paths[index], overlay);
  }));
  return overlays;
}

Result<std::string> read_item_overlays_reply(std::string_view root, const std::vector<std::string>& paths) {
  // Each distinct path once, in the order of the reply object's keys.
  std::vector<std::size_t> order(paths.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return paths[a] < paths[b]; });
  order.erase(std::unique(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return paths[a] == paths[b]; }),
              order.end());
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  bool first = true;
  TX_TRY(visit_item_overlays(root, paths, order, [&](std::size_t index, const ItemOverlay& overlay) {
    writer.key(paths[index]);
    json::Codec<ItemOverlay>::write(writer, overlay);
    if (first) {
      // Room for the rest at once, guessed from the first member, so a
      // large listing's reply is not copied into ever larger fresh buffers.
      first = false;
      out.reserve(out.size() * order.size() * 9 / 8 + 64);
    }
  }));
  writer.end_object();
  return out;
}

}  // namespace tx::portable_metadata
