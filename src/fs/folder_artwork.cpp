/*
 * Finds a picture that can stand for a folder and hands it to the thumbnail encoder. The search
 * first tries fixed names in order of preference and returns the first acceptable hit. Only if
 * that yields nothing does it read the folder again, score a bounded number of entries by shape,
 * name and area, and take the highest score. Both passes share the same limits on file size and
 * dimensions, and problems with a single picture merely remove it from the choice.
 */
#include "fs/folder_artwork.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "fs/pick_entry_with_highest_key.h"
#include "fs/thumbnails.h"
#include "media/image_reader.h"

namespace tx::fs {
namespace {

// 20 * 1024 * 1024 bytes.
constexpr std::uint64_t kArtworkFileLimit = 20'971'520;
constexpr std::size_t kArtworkListingBudget = 96;

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// stat follows links, so a link to a regular file passes and a dangling one does not.
bool is_regular_file(const std::string& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<media::ImageDimensions> artwork_dimensions(const std::string& path) {
  auto reader = media::open_image_reader(path);
  if (!reader) return std::nullopt;
  auto size = reader->dimensions();
  if (!size) return std::nullopt;
  return *size;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

// The file size is tested before the image is opened. The pixel limit matters beside the side
// limits: 8192 x 8192 would be about 67 million. At 8192 wide, a height of 4882 passes and 4883
// does not.
bool is_acceptable_artwork_image(const std::string& path) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > kArtworkFileLimit) return false;
  const auto size = artwork_dimensions(path);
  return size && size->width >= 1 && size->width <= 8192 && size->height >= 1 && size->height <= 8192 &&
         std::uint64_t{size->width} * size->height <= 40'000'000;
}

// A 600 x 900 picture named "Movie Poster" has ratio 0.67 and gets 80, plus 35 for its name, plus
// 540,000 / 200,000 = 2 for its area: 117. Ratios between the two bands, such as 0.8, and wide
// pictures give none.
std::optional<std::int32_t> artwork_score(std::uint32_t width, std::uint32_t height, std::string_view stem) {
  if (width < 180 || height < 180) return std::nullopt;
  const float ratio = static_cast<float>(width) / static_cast<float>(height);
  std::int32_t score;
  if (ratio >= 0.55f && ratio <= 0.78f) score = 80;
  else if (ratio >= 0.85f && ratio <= 1.15f) score = 65;
  else return std::nullopt;
  const std::string lower = ascii_lower(stem);
  if (contains_any(lower, {"poster"})) score += 35;
  // Words of one group count once: "front cover" adds 30, not 60.
  if (contains_any(lower, {"cover", "folder", "front", "album"})) score += 30;
  if (contains_any(lower, {"banner", "fanart", "backdrop", "background"})) score -= 45;
  // The area bonus stops growing at 5 million pixels, so it cannot outweigh the shape and name for
  // huge pictures. The product is taken in 64 bits to avoid overflow.
  score += static_cast<std::int32_t>(std::min<std::uint64_t>(std::uint64_t{width} * height / 200'000, 25));
  return score;
}

std::optional<std::string> find_folder_artwork_image(const std::string& folder) {
  const std::string base = folder.ends_with('/') ? folder : folder + "/";
  // Names match in any letter case, as where these folders come from: the
  // exact name first, else one listing pass for the others.
  std::vector<std::string> listing;
  // A flag of its own, because an empty listing may also mean an empty or unreadable folder, which
  // should not be opened again for each name.
  bool listed = false;
  auto list_once = [&] {
    if (listed) return;
    listed = true;
    if (DIR* dir = ::opendir(folder.c_str())) {
      while (const dirent* entry = ::readdir(dir)) listing.emplace_back(entry->d_name);
      ::closedir(dir);
    }
  };
  // The name outranks the extension: "folder.bmp" is tried before "cover.jpg".
  for (const std::string_view name : kArtworkBaseNames) {
    for (const std::string_view extension : kArtworkImageExtensions) {
      const std::string wanted = fmt::format("{}.{}", name, extension);
      std::string path = base + wanted;
      if (!is_regular_file(path)) {
        list_once();
        // Only the listed name needs lowering, as the wanted names are built from lower-case
        // constants. The first match in directory order is the one tried.
        const auto other = std::ranges::find_if(listing, [&](const std::string& n) { return ascii_lower(n) == wanted; });
        if (other == listing.end()) continue;
        path = base + *other;
        if (!is_regular_file(path)) continue;
      }
      if (is_acceptable_artwork_image(path)) return path;
    }
  }

  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<ScoredEntry<std::string>> candidates;
  std::size_t examined = 0;
  while (examined < kArtworkListingBudget) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Counted before the filters, so files of other kinds and subfolders use up the budget too.
    ++examined;
    const std::string path = base + std::string(name);
    if (!is_regular_file(path)) continue;
    const std::size_t dot = name.rfind('.');
    // A leading dot alone, as in ".jpg", marks a hidden file without an extension.
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string extension = ascii_lower(name.substr(dot + 1));
    if (std::ranges::find(kArtworkImageExtensions, extension) == kArtworkImageExtensions.end()) continue;
    if (!is_acceptable_artwork_image(path)) continue;
    const auto size = artwork_dimensions(path);
    if (!size) continue;
    if (const auto score = artwork_score(size->width, size->height, name.substr(0, dot)))
      candidates.emplace_back(*score, path);
  }
  ::closedir(dir);
  if (candidates.empty()) return std::nullopt;
  // The picker takes one entry plus the rest, hence the empty check above and the split here.
  ScoredEntry<std::string> first = std::move(candidates.front());
  candidates.erase(candidates.begin());
  return pick_entry_with_highest_key(std::move(first), std::move(candidates)).second;
}

Result<std::optional<std::string>> load_folder_artwork(const std::string& path, std::uint32_t width,
                                                       std::uint32_t height) {
  struct ::stat info {};
  // A path that is missing or no folder is an empty answer; only a failing encoder reaches the
  // caller as an error.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::optional<std::string>();
  const auto artwork = find_folder_artwork_image(path);
  if (!artwork) return std::optional<std::string>();
  return std::optional<std::string>(
      TX_TRY(encode_thumbnail_data_url(*artwork, std::min<std::uint32_t>(width, 1024), std::min<std::uint32_t>(height, 1024))));
}

}  // namespace tx::fs
