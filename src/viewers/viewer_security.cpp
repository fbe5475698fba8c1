/*
 * Decides which files a viewer window may read and keeps the grants those decisions rest on.
 * Registration resolves a local path to the kernel's final name and stores it beside the path as
 * sent, while location references are stored as text alone. A later check resolves the requested
 * path in the same way and compares the two names, so both sides must go through
 * `canonicalize_viewer_path`. Edited image copies are the exception, matched by folder and file
 * name. Forgetting a window clears its grant first and then its waiting requests.
 */
#include "viewers/viewer_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "json/utf8.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/path_forms.h"
#include "viewers/viewer_texts.h"

namespace tx::viewers {
namespace {

constexpr std::size_t kMinLabelBytes = 7;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxRegisteredPathBytes = 8192;

std::unexpected<Error> viewer_failure(std::string_view text) {
  return fail_text(ErrorKind::Other, std::string(text));
}

// Cuts the path at both kinds of slash and looks for a piece that is exactly "..", so a name such
// as "a..b" passes. With fold_encoded, a six-byte piece is also compared with "%2e%2e" regardless
// of case: "x/%2E%2e/y" is caught at its second piece.
bool is_parent_step_in(std::string_view path, bool fold_encoded) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (piece == "..") return true;
    if (fold_encoded && piece.size() == 6) {
      std::string lowered(piece);
      for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lowered == "%2e%2e") return true;
    }
    start = end + 1;
  }
  return false;
}

// The kernel's own name for an item reached by path, links followed; the
// name is taken from the open descriptor so it is the item that was opened.
Result<std::string> final_path_of(std::string_view path) {
  // c_str() ends at the first NUL, so a path holding one would open a shorter name than the one
  // given. A relative path is refused because its meaning would depend on the working directory.
  if (path.empty() || path.front() != '/' || platform::holds_nul(path))
    return viewer_failure(kResourceUnavailable);
  platform::FileHandle item(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
  if (!item.valid()) return viewer_failure(kResourceUnavailable);
  const std::string link = fmt::format("/proc/self/fd/{}", item.get());
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0) return viewer_failure(kResourceUnavailable);
    // readlink cuts a long name without an error, so a length equal to the buffer may mean a cut
    // name. A 256-byte result is therefore read again with 512 bytes, while 255 is taken as
    // complete.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      break;
    }
    target.resize(target.size() * 2);
  }
  // An item outside this process's view of the tree has no usable name.
  if (target.empty() || target.front() != '/') return viewer_failure(kResourceUnavailable);
  return target;
}

bool names_folder(const std::string& canonical) {
  struct stat info {};
  return ::stat(canonical.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string_view file_name_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// For "/a.png" the parent is "/", not an empty string, which `final_path_of` would refuse. A bare
// name without a slash has no parent.
std::optional<std::string_view> parent_of(std::string_view path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// A file name's stem and extension: the extension follows the last "."
// unless that dot begins the name.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
  // "IMG_7.JPG" gives "IMG_7" and "JPG"; ".png" has no extension, while "a." has an empty one.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The zeros of Unicode's decimal digit runs (general category Nd), each run ten long.
constexpr std::array<char32_t, 64> kDigitZeros = {
    0x30,    0x660,   0x6F0,   0x7C0,   0x966,   0x9E6,   0xA66,   0xAE6,   0xB66,   0xBE6,
    0xC66,   0xCE6,   0xD66,   0xDE6,   0xE50,   0xED0,   0xF20,   0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0,
};
constexpr std::array<char32_t, 2> kMoreDigitZeros = {0x1E950, 0x1FBF0};

bool is_decimal_digit(char32_t c) {
  const auto in_run = [c](char32_t zero) { return c >= zero && c < zero + 10; };
  return std::any_of(kDigitZeros.begin(), kDigitZeros.end(), in_run) ||
         std::any_of(kMoreDigitZeros.begin(), kMoreDigitZeros.end(), in_run);
}

// Decodes one UTF-8 character of valid text at pos, advancing pos.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  // The lead byte tells how many continuation bytes follow. 0xD9 0xA3 has one: 0xD9 & 0x1F is
  // 0x19, which shifted by 6 and joined with 0x23 gives 0x663. Validity is not tested here, so the
  // caller must have done it.
  int extra = byte < 0x80 ? 0 : byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
  char32_t c = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : (byte & 0x07);
  ++pos;
  while (extra-- > 0 && pos < text.size()) {
    c = (c << 6) | (static_cast<unsigned char>(text[pos]) & 0x3F);
    ++pos;
  }
  return c;
}

// "rotated", "flipped", "rotated_flipped" or "edited", then optionally "_"
// and one to three decimal digits.
bool is_edit_suffix(std::string_view rest) {
  for (const std::string_view word : {"rotated_flipped", "rotated", "flipped", "edited"}) {
    if (!rest.starts_with(word)) continue;
    std::string_view tail = rest.substr(word.size());
    if (tail.empty()) return true;
    // A tail that does not fit moves on to the next word instead of failing, so the order of the
    // words does not change the result.
    if (tail.front() != '_') continue;
    tail.remove_prefix(1);
    std::size_t pos = 0;
    int digits = 0;
    bool all_digits = !tail.empty();
    // Counts characters, not bytes: three digits of the 0x660 run take six bytes and still pass.
    while (pos < tail.size()) {
      if (!is_decimal_digit(next_code_point(tail, pos))) {
        all_digits = false;
        break;
      }
      ++digits;
    }
    if (all_digits && digits >= 1 && digits <= 3) return true;
  }
  return false;
}

constexpr std::string_view kImageExtensions[] = {"jpg", "jpeg", "png", "webp", "bmp",
                                                 "gif", "tif",  "tiff", "jxl", "avif"};

}  // namespace

bool is_location_reference(std::string_view path) {
  return path.find("://") != std::string_view::npos || path.find("::") != std::string_view::npos ||
         (path.size() >= 4 && path.starts_with("mem:"));
}

Result<std::string> canonicalize_viewer_path(std::string_view path) {
  if (platform::holds_nul(path)) return viewer_failure(kInvalidResourcePath);
  if (is_parent_step_in(path, false)) return viewer_failure(kInvalidResourcePath);
  return final_path_of(path);
}

// Only a registered local file can have copies. Both parent folders are resolved on disk and must
// be the same, while the requested file itself need not exist; the rest is decided by names. For
// "IMG_7.JPG", the request "IMG_7_rotated_2.jpg" has the expected extension "jpg", starts with
// "IMG_7", has "_" at index 5 and leaves "rotated_2" for `is_edit_suffix`.
bool is_edited_copy_sibling(const ViewerResource& resource, std::string_view requested) {
  if (!resource.canonical_path || resource.directory) return false;
  const auto requested_parent = parent_of(requested);
  const auto registered_parent = parent_of(resource.path);
  if (!requested_parent || !registered_parent) return false;
  const auto requested_folder = final_path_of(*requested_parent);
  const auto registered_folder = final_path_of(*registered_parent);
  if (!requested_folder || !registered_folder || *requested_folder != *registered_folder)
    return false;

  const auto [registered_stem, registered_extension] = split_extension(file_name_of(resource.path));
  if (!registered_extension || !json::is_valid_utf8(*registered_extension)) return false;
  const std::string folded = ascii_lower(*registered_extension);
  if (std::find(std::begin(kImageExtensions), std::end(kImageExtensions), folded) ==
      std::end(kImageExtensions))
    return false;
  // Copies of JPEG XL and AVIF pictures are expected as PNG, so "a.avif" goes with "a_edited.png"
  // and not with "a_edited.avif".
  const std::string expected = folded == "jxl" || folded == "avif" ? "png" : folded;

  const auto [stem, extension] = split_extension(file_name_of(requested));
  if (!extension || !json::is_valid_utf8(*extension) || ascii_lower(*extension) != expected)
    return false;
  if (!json::is_valid_utf8(stem) || !json::is_valid_utf8(registered_stem)) return false;
  if (!stem.starts_with(registered_stem) || stem.size() <= registered_stem.size() ||
      stem[registered_stem.size()] != '_')
    return false;
  return is_edit_suffix(stem.substr(registered_stem.size() + 1));
}

// References are compared as text. Local paths are tried as an edited copy, a granted path, the
// registered item and an item inside the registered folder, in that order. The edited-copy test
// has to precede canonicalization, which fails for a copy that does not exist yet.
bool is_viewer_path_allowed(const ViewerResource& resource, std::string_view requested,
                            bool allow_edited_copies) {
  if (is_location_reference(resource.path)) {
    if (requested == resource.path) return true;
    if (!resource.directory) return false;
    std::string_view base = resource.path;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    // The closing slash keeps neighbours out: a folder "mem:album" covers "mem:album/1" but not
    // "mem:album2/1".
    const std::string prefix = std::string(base) + "/";
    if (!requested.starts_with(prefix)) return false;
    return !is_parent_step_in(requested, true);
  }
  if (allow_edited_copies && is_edited_copy_sibling(resource, requested)) return true;
  const auto canonical = canonicalize_viewer_path(requested);
  if (!canonical) return false;
  if (std::find(resource.granted_paths.begin(), resource.granted_paths.end(), *canonical) !=
      resource.granted_paths.end())
    return true;
  if (!resource.canonical_path) return false;
  if (*canonical == *resource.canonical_path) return true;
  return resource.directory && platform::is_same_or_inside_path(*resource.canonical_path, *canonical);
}

Result<void> register_viewer_resource(ViewerSecurity& security, std::string_view caller,
                                      std::string label, std::string path, bool directory) {
  if (caller != kMainWindowLabel) return viewer_failure(kOnlyMainOwnsGrants);
  if (label.size() < kMinLabelBytes || label.size() > kMaxLabelBytes ||
      !label.starts_with(kViewerLabelPrefix) || path.size() > kMaxRegisteredPathBytes ||
      platform::holds_nul(path))
    return viewer_failure(kInvalidRegistration);
  ViewerResource resource{.path = std::move(path), .directory = directory};
  if (!is_location_reference(resource.path)) {
    // Resolved before the lock is taken, so a slow disk does not hold up the checks of other
    // windows.
    resource.canonical_path = TX_TRY(canonicalize_viewer_path(resource.path));
    if (names_folder(*resource.canonical_path) != directory)
      return viewer_failure(kResourceTypeMismatch);
  }
  // The limit and the label are tested under the same lock as the insertion, so two registrations
  // cannot both take the last place. A label in use is refused, not overwritten; it must be
  // unregistered first.
  return security.with_resources([&](ViewerResources& resources) -> Result<void> {
    if (resources.size() >= kMaxViewerRegistrations || resources.contains(label))
      return viewer_failure(kRegistrationExists);
    resources.emplace(std::move(label), std::move(resource));
    return {};
  });
}

Result<void> unregister_viewer_resource(ViewerSecurity& security, std::string_view caller,
                                        std::string_view label) {
  if (caller != kMainWindowLabel) return viewer_failure(kOnlyMainOwnsGrants);
  // Succeeds for an unknown label as well, since removal skips what it does not find.
  remove_viewer_resources(security, label);
  return {};
}

void remove_viewer_resources(ViewerSecurity& security, std::string_view label) {
  security.with_resources([&](ViewerResources& resources) {
    if (auto found = resources.find(std::string(label)); found != resources.end()) resources.erase(found);
  });
  // Dropped after the lock: each dropped entry tells its waiter "Viewer closed".
  std::vector<PendingViewerRequest> dropped;
  security.with_pending([&](PendingViewerRequests& pending) {
    // Requests are matched by their window_label field, so the whole table is scanned and one
    // window may lose several. erase returns the next entry, so the iterator is advanced by hand
    // only when nothing was removed.
    for (auto entry = pending.begin(); entry != pending.end();) {
      if (entry->second.window_label == label) {
        dropped.push_back(std::move(entry->second));
        entry = pending.erase(entry);
      } else {
        ++entry;
      }
    }
  });
}

std::optional<std::size_t> compact_json_size(const json::Value& value) {
  try {
    return value.dump().size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A "%" with fewer than two characters
// after it is copied, as in "%4". "%00" gives a NUL byte, so a path must be checked after
// decoding, not before.
std::string percent_decode(std::string_view text) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace tx::viewers
