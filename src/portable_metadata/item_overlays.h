// What a listed folder shows beside each item of a managed root: its label,
// its tags and its media stack, pinned in the store or detected from the
// names of the listed items alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "portable_metadata/metadata_records.h"

namespace tx::portable_metadata {

// The file name of a path split at its last dot. A path that is "/", empty,
// or ends in ".." has none; a name without a dot, or whose only leading dot
// starts it (".hidden"), is all stem.
struct MediaNameParts {
  std::string_view stem;
  std::optional<std::string_view> extension;  // empty after a trailing dot
};
std::optional<MediaNameParts> media_name_parts(std::string_view path);

// Stacks found from names alone: paths whose lower-cased stems are equal,
// with a RAW and a still, a video and a companion, or a still and a motion
// clip. Neither the file system nor the store is touched.
struct DetectedMediaStacks {
  static constexpr std::size_t kNoStack = static_cast<std::size_t>(-1);
  std::vector<MediaStack> stacks;
  // By request position: the stack of that path, or kNoStack. Paths equal
  // but for trailing "/" share a stem and so a stack.
  std::vector<std::size_t> stack_of_request;
  const MediaStack* for_request(std::size_t index) const {
    const auto stack = stack_of_request[index];
    return stack == kNoStack ? nullptr : &stacks[stack];
  }
};
DetectedMediaStacks detect_media_stacks(std::string_view root, const std::vector<std::string>& paths);

// One overlay per distinct requested path. An item outside the root gets no
// stored label, tags or pinned stack; detection still applies to it, with
// its whole path as its key.
Result<ItemOverlays> read_item_overlays(std::string_view root, const std::vector<std::string>& paths);
// The same overlays as the reply's text, `ItemOverlays` written member by
// member without holding every record at once: for a listing of thousands
// of items the records themselves cost more than the text.
Result<std::string> read_item_overlays_reply(std::string_view root, const std::vector<std::string>& paths);

}  // namespace tx::portable_metadata
