/*
 * Decides whether a file is a cloud placeholder and whether its data is present. Marks come from
 * the active source, a process-wide pointer that a ScopedPlaceholderSource sets and puts back;
 * with none set, no file counts as a placeholder. The source shown here reads an extended
 * attribute, parse_marks() turns its words into bits, and classify_placeholder() turns the bits
 * into a label. Lookup by path treats a failure as no placeholder, while the check on an open
 * descriptor refuses the file.
 */
#include "platform/cloud_placeholder.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "platform/path_forms.h"
#include "platform/file_attributes.h"

namespace tx::platform {
namespace {

// Borrowed, not owned; null while no source is active.
std::atomic<const PlaceholderSource*> g_active_source{nullptr};

struct MarkWord {
  std::string_view word;
  std::uint32_t attributes;
  std::uint32_t state;
};

constexpr std::array kMarkWords = {
    MarkWord{"partial", 0, kPlaceholderStatePartial},
    MarkWord{"pinned", kAttributePinned, 0},
    MarkWord{"unpinned", kAttributeUnpinned, 0},
    MarkWord{"offline", kAttributeOffline, 0},
    MarkWord{"recall-on-open", kAttributeRecallOnOpen, 0},
    MarkWord{"recall-on-data-access", kAttributeRecallOnDataAccess, 0},
};

// Reads the simulation's attribute value; a missing attribute is no placeholder.
PlaceholderMarks parse_marks(std::string_view value, bool is_directory) {
  // Having the attribute at all makes a placeholder, even with an empty value. "pinned,,partial"
  // adds the pinned attribute, skips the empty word and adds the partial state, which classifies
  // as "cloud".
  PlaceholderMarks marks{kAttributeReparsePoint, kPlaceholderStatePlaceholder};
  if (is_directory) marks.attributes |= kAttributeDirectory;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view word = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (word.empty()) continue;
    const auto* found = std::find_if(kMarkWords.begin(), kMarkWords.end(),
                                     [word](const MarkWord& mark) { return mark.word == word; });
    // One unknown word makes the whole state invalid, so no label results. The attributes gathered
    // so far are kept, and ensure_cloud_file_available() still looks at them.
    if (found == kMarkWords.end()) return {marks.attributes, kPlaceholderStateInvalid};
    marks.attributes |= found->attributes;
    marks.state |= found->state;
  }
  return marks;
}

// A longer value makes the attribute call fail rather than being cut short.
constexpr std::size_t kMaxMarksValue = 256;

}  // namespace

std::optional<std::string_view> classify_placeholder(const PlaceholderMarks& marks) {
  if (marks.state == kPlaceholderStateInvalid || (marks.state & kPlaceholderStatePlaceholder) == 0) {
    return std::nullopt;
  }
  const std::uint32_t a = marks.attributes;
  // A folder with neither pin mark gets its label whatever its other attributes say; one that has
  // a pin mark goes on through the same rules as a file.
  if ((a & kAttributeDirectory) != 0 &&
      (a & (kAttributePinned | kAttributeUnpinned)) == 0) {
    return "cloud-folder";
  }
  // Absent data outranks a pin: a pinned file that is still partial is "cloud", so "pinned" also
  // tells that the data is here.
  if ((marks.state & kPlaceholderStatePartial) != 0 || (a & kAttributesDataNotLocal) != 0) {
    return "cloud";
  }
  if ((a & kAttributePinned) != 0) return "pinned";
  return "local";
}

const PlaceholderSource* active_placeholder_source() {
  return g_active_source.load(std::memory_order_acquire);
}

// The source must outlive this object. Each scope puts back what it replaced, so nested scopes
// have to end in reverse order, or a source that is already gone could become active again.
ScopedPlaceholderSource::ScopedPlaceholderSource(const PlaceholderSource& source)
    : previous_(g_active_source.exchange(&source, std::memory_order_acq_rel)) {}

ScopedPlaceholderSource::~ScopedPlaceholderSource() {
  g_active_source.store(previous_, std::memory_order_release);
}

std::optional<PlaceholderMarks> XattrPlaceholderSource::marks_of_path(const std::string& path) const {
  std::array<char, kMaxMarksValue> value{};
  // Neither this call nor lstat follows a symbolic link, so both describe the link itself.
  const ssize_t length = ::lgetxattr(path.c_str(), kAttributeName, value.data(), value.size());
  if (length < 0) return std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return parse_marks({value.data(), static_cast<std::size_t>(length)}, S_ISDIR(info.st_mode));
}

Result<std::optional<PlaceholderMarks>> XattrPlaceholderSource::marks_of_handle(int fd) const {
  std::array<char, kMaxMarksValue> value{};
  const ssize_t length = ::fgetxattr(fd, kAttributeName, value.data(), value.size());
  if (length < 0) {
    // Only a missing attribute means an ordinary file. Other failures are passed on, so that the
    // caller can tell "no placeholder" from "could not find out".
    if (errno == ENODATA) return std::optional<PlaceholderMarks>{};
    return fail_errno(errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail_errno(errno);
  return parse_marks({value.data(), static_cast<std::size_t>(length)}, S_ISDIR(info.st_mode));
}

std::optional<std::string> get_cloud_placeholder_state(std::string_view path) {
  const PlaceholderSource* source = active_placeholder_source();
  // A path with a NUL inside would be cut there by the system call, and another file's marks would
  // be returned.
  if (source == nullptr || path.find('\0') != std::string_view::npos) return std::nullopt;
  const auto marks = source->marks_of_path(to_extended_length_path(path));
  if (!marks) return std::nullopt;
  const auto state = classify_placeholder(*marks);
  if (!state) return std::nullopt;
  return std::string(*state);
}

Result<void> ensure_cloud_file_available(int fd) {
  const PlaceholderSource* source = active_placeholder_source();
  if (source == nullptr) return {};
  auto marks = source->marks_of_handle(fd);
  if (!marks) return fail(std::move(marks.error()).with_fixed_text("Cannot verify cloud availability"));
  if (!*marks) return {};
  const auto state = classify_placeholder(**marks);
  // The label alone is not enough: an invalid state has none, and a folder may be "cloud-folder"
  // although its attributes say that the data is absent.
  const bool data_absent = (state && *state == "cloud") ||
                           ((*marks)->attributes & kAttributesDataNotLocal) != 0;
  if (data_absent) return fail_text(ErrorKind::Other, "Cloud file must be downloaded before opening Map");
  return {};
}

}  // namespace tx::platform
