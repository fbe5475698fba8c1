/*
 * Turns a modern image into a PNG in a private folder and answers with its path. The key is
 * computed first; a hit returns without taking the gate, while a miss takes it, looks again,
 * decodes, transforms, writes through a temporary file and prunes the folder. Without sent content
 * the file's size and time enter the key, so a changed file gets a new name and its old picture
 * stays until pruning removes it.
 */
#include "media/decoded_image_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "json/utf8.h"
#include "media/cache_key.h"
#include "media/decoded_png.h"
#include "media/modern_decode.h"
#include "platform/private_temp.h"
#include "platform/secure_random.h"

namespace tx::media {
namespace fs = std::filesystem;

namespace {

// This text goes into every key first, so changing it leaves all earlier cached pictures
// unmatched.
inline constexpr std::string_view kModernKeyTag = "tx-modern-image-v2-hdr16";

bool is_cache_hit(const fs::path& picture) {
  struct ::stat info {};
  // Links and folders are no hits; an empty file only a crash can leave.
  return ::lstat(picture.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

void apply_transform(DecodedModernImage& image, const ImageTransform& transform) {
  // The second modulo brings negative angles into 0 to 359: -90 becomes 270 and so three clockwise
  // turns.
  const unsigned quarter_turns = static_cast<unsigned>(((transform.rotation % 360) + 360) % 360 / 90);
  for (DecodedFrame& frame : image.frames) {
    // Mirroring comes before turning; with a quarter turn the opposite order would give a
    // different picture.
    if (transform.flip_x) mirror_left_right(frame);
    if (transform.flip_y) mirror_top_bottom(frame);
    turn_clockwise(frame, quarter_turns);
  }
}

}  // namespace

Result<std::string> decoded_image_cache_key(std::string_view path, const std::optional<std::string>& content,
                                            const std::optional<ImageTransform>& transform) {
  CacheKeyHasher hasher;
  hasher.bytes(kModernKeyTag);
  if (transform) hasher.bytes(json::to_text(*transform));
  hasher.bytes(json::decode_utf8_lossy(path));
  if (content) {
    if (content->empty() || content->size() > kModernSourceLimit)
      return fail_text(ErrorKind::TooLarge, std::string(kSourceEmptyOrTooLarge));
    hasher.bytes(*content);
  } else {
    // A null byte would end the C string early and make stat() look at a shorter, different path.
    if (path.find('\0') != std::string_view::npos) return fail_errno(ENOENT);
    struct ::stat info {};
    if (::stat(std::string(path).c_str(), &info) != 0) return fail_errno(errno);
    // Times before 1970 are refused because the unsigned conversion below would wrap them to huge
    // values.
    if (info.st_mtim.tv_sec < 0) return fail_text(ErrorKind::Invalid, "second time provided was later than self");
    const unsigned __int128 nanoseconds =
        static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1'000'000'000u + static_cast<unsigned>(info.st_mtim.tv_nsec);
    hasher.le(static_cast<std::uint64_t>(info.st_size), 8);
    hasher.le(static_cast<std::uint64_t>(nanoseconds), 16, static_cast<std::uint64_t>(nanoseconds >> 64));
  }
  return hasher.hex();
}

Result<fs::path> decode_image_to_cache(DecodeGate& gate, std::string_view path,
                                       const std::optional<std::string>& content,
                                       const std::optional<ImageTransform>& transform) {
  // Checked before anything is turned, since the division in apply_transform() would quietly make
  // 45 degrees into no turn at all.
  if (transform && transform->rotation % 90 != 0)
    return fail_text(ErrorKind::Invalid, std::string(kRotationNotQuarterTurn));
  const std::string key = TX_TRY(decoded_image_cache_key(path, content, transform));

  const fs::path parent = TX_TRY(platform::private_cache_folder());
  struct ::stat own {};
  // lstat() looks at the entry itself, so a link in the folder's place is noticed. If the call
  // fails, for instance because there is no folder yet, control simply goes on.
  if (::lstat((parent / kDecodedImageFolderName).c_str(), &own) == 0 && S_ISLNK(own.st_mode))
    return fail_text(ErrorKind::Denied, std::string(kDecodedCacheLinked));
  const fs::path folder = TX_TRY(platform::private_cache_subfolder(kDecodedImageFolderName));
  const fs::path picture = folder / fmt::format("{}.png", key);
  if (is_cache_hit(picture)) return picture;

  // The pass is held until the function returns, so writing and pruning are also done by one
  // holder at a time.
  DecodeGatePass pass(gate, DecodeGatePass::Priority::Viewer);
  // Another request for the same key may have finished it meanwhile.
  if (is_cache_hit(picture)) return picture;
  const std::string bytes = content ? *content : TX_TRY(read_image_source_file(path));
  DecodedModernImage image = TX_TRY(decode_modern_image(bytes, transform.has_value()));
  if (transform) apply_transform(image, *transform);
  // The temporary file sits in the same folder so that the later rename stays within one file
  // system; its random name keeps writers apart.
  const fs::path temporary = folder / fmt::format("{}.tmp", platform::secure_random_u64());
  auto written = write_decoded_png(temporary, image, picture);
  std::error_code ignored;
  // After a successful write the temporary name is already gone, so this cleans up after failures.
  // Its own error is dropped and `written` decides the outcome.
  fs::remove(temporary, ignored);
  TX_TRY(written);
  prune_decoded_image_cache(folder, picture);
  return picture;
}

void prune_decoded_image_cache(const fs::path& folder, const fs::path& just_written) {
  struct Entry {
    fs::path path;
    std::uint64_t size;
    std::optional<fs::file_time_type> time;
  };
  std::vector<Entry> entries;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return;
  for (const auto& item : it) {
    if (item.path().extension() != ".png") continue;
    std::error_code e;
    const std::uint64_t size = item.file_size(e);
    const auto time = item.last_write_time(e);
    entries.push_back({item.path(), e ? 0 : size, e ? std::nullopt : std::optional(time)});
  }
  // An empty optional compares less than any time, so entries whose time could not be read are the
  // first to go.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
  std::size_t count = entries.size();
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  for (const Entry& entry : entries) {
    // Both limits have to hold before the loop ends: with 34 small files, two removals bring the
    // count to 32.
    if (count <= kDecodedCacheFileLimit && total <= kDecodedCacheByteLimit) break;
    if (entry.path == just_written) continue;
    // A file that cannot be removed still counts, so the loop moves on to newer ones to make up
    // for it.
    if (::unlink(entry.path.c_str()) != 0) continue;
    --count;
    total -= std::min(total, entry.size);
  }
}

}  // namespace tx::media
