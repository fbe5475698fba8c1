// Cloud-sync placeholder state of local items, read without ever causing a
// download. Linux has no placeholder files, so by default no item is one and
// asking costs nothing; a simulation (extended attributes) lets tests give
// items placeholder marks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tx::platform {

inline constexpr std::uint32_t kPlaceholderStatePlaceholder = 0x1;
inline constexpr std::uint32_t kPlaceholderStatePartial = 0x10;
inline constexpr std::uint32_t kPlaceholderStateInvalid = 0xFFFF'FFFF;

// What a sync client keeps on one item: its attribute bits (the directory
// bit, the reparse-point bit and the pin and recall bits, as in
// fs/file_attributes.h) and its placeholder state bits.
struct PlaceholderMarks {
  std::uint32_t attributes = 0;
  std::uint32_t state = 0;
};

// "cloud-folder", "cloud", "pinned" or "local"; none for an item that is no
// placeholder (the state is invalid or lacks the placeholder bit).
std::optional<std::string_view> classify_placeholder(const PlaceholderMarks& marks);

// Where placeholder marks come from. None of its calls opens an item's data.
class PlaceholderSource {
 public:
  virtual ~PlaceholderSource() = default;
  // The marks of the item a path names (a final link is not followed); none
  // when the item is no placeholder or cannot be examined.
  virtual std::optional<PlaceholderMarks> marks_of_path(const std::string& path) const = 0;
  // The same for an open file; fails when it cannot be examined.
  virtual Result<std::optional<PlaceholderMarks>> marks_of_handle(int fd) const = 0;
};

// The source in effect, or null while no item can be a placeholder, which
// lets listings skip the probe altogether.
const PlaceholderSource* active_placeholder_source();

// Puts a source in effect for its own lifetime (tests); the previous one
// comes back afterwards. Not meant to be nested across threads.
class ScopedPlaceholderSource {
 public:
  explicit ScopedPlaceholderSource(const PlaceholderSource& source);
  ~ScopedPlaceholderSource();
  ScopedPlaceholderSource(const ScopedPlaceholderSource&) = delete;
  ScopedPlaceholderSource& operator=(const ScopedPlaceholderSource&) = delete;

 private:
  const PlaceholderSource* previous_;
};

// The simulation: an item carrying the extended attribute "user.tarvex.cloud"
// is a placeholder (with the reparse-point bit). Its value is a
// comma-separated list of the words "partial" (state), "pinned", "unpinned",
// "offline", "recall-on-open" and "recall-on-data-access" (attributes); an
// empty value is a placeholder whose data is local. A value holding any
// other word makes the item no placeholder.
class XattrPlaceholderSource final : public PlaceholderSource {
 public:
  static constexpr const char* kAttributeName = "user.tarvex.cloud";
  std::optional<PlaceholderMarks> marks_of_path(const std::string& path) const override;
  Result<std::optional<PlaceholderMarks>> marks_of_handle(int fd) const override;
};

// The cloud state of the item at path; none for ordinary items and for any
// item that cannot be examined. A path holding NUL gives none.
std::optional<std::string> get_cloud_placeholder_state(std::string_view path);

// Refuses an open file whose data is not on the disk, so that reading it
// cannot trigger a download. Errors: "Cannot verify cloud availability",
// "Cloud file must be downloaded before opening Map".
Result<void> ensure_cloud_file_available(int fd);

}  // namespace tx::platform
