/*
 * Turns files and folders into small pictures, answered as data URLs or as paths of entries in a
 * private disk cache. The two loaders at the end first turn a device item into a local path, then
 * pick a route: modern pictures go through the gated media decoder, folders through their artwork
 * image, and other files through the desktop's cache, a decode in this process or a desktop
 * thumbnailer. Outside the modern route, decoded pixels meet in encode_thumbnail_image, which
 * scales them and makes a JPEG. The cached loader names its entry from the source's path, metadata
 * and box before it renders, so a hit costs no decode and a changed source gets a new name.
 */
#include "fs/thumbnails.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "fs/desktop_thumbnailers.h"
#include "fs/file_content_routes.h"
#include "fs/folder_artwork.h"
#include "fs/thumbnail_decode_budget.h"
#include "json/utf8.h"
#include "media/cache_key.h"
#include "media/local_file_open.h"
#include "media/media_path.h"
#include "media/modern_decode.h"
#include "platform/durable_write.h"
#include "platform/file_handle.h"
#include "platform/jpeg_encoding.h"
#include "platform/private_temp.h"
#include "platform/secure_random.h"

namespace tx::fs {
namespace stdfs = std::filesystem;

namespace {

// Hashed ahead of the path for modern pictures only. Changing the text renames their entries, so
// pictures cached under the old text are no longer hit and age out through pruning.
constexpr std::string_view kModernThumbnailTag = "tx-modern-image-v2-hdr16";
constexpr std::string_view kArtworkTag = "tx-folder-artwork-v2";
// An inclusive limit on the file's own bytes; base64 adds a third, so a file of exactly this size
// becomes 5,592,408 characters.
constexpr std::uint64_t kRawArtworkLimit = 4'194'304;
constexpr std::uint64_t kFallbackSourceLimit = 67'108'864;
// Checked from the header: a small file can hold a huge picture.
constexpr media::DecodeLimits kFallbackDecodeLimits{16'384, 16'384, 134'217'728};

// Adds size and modification time to a cache key, in fixed widths. The order and widths are part
// of the key: changing either one orphans the existing entries.
void hash_metadata(media::CacheKeyHasher& hasher, const struct ::stat& info) {
  // A folder's size counts as 0, as its metadata reports it elsewhere.
  hasher.le(S_ISDIR(info.st_mode) ? 0 : static_cast<std::uint64_t>(info.st_size), 8);
  // A time before 1970 adds nothing to the key, so a negative value is never cast to unsigned.
  if (info.st_mtim.tv_sec >= 0) {
    hasher.le(static_cast<std::uint64_t>(info.st_mtim.tv_sec), 8);
    hasher.le(static_cast<std::uint64_t>(info.st_mtim.tv_nsec), 4);
  }
}

// Twice the largest box any caller asks for (2,048), for sharp folder art.
constexpr std::uint32_t kLargestThumbnailSide = 4'096;

// Raises the side to 32, then doubles it in 64 bits so that large values cannot wrap: 20 gives 64,
// 256 gives 512, and 0x80000000 stops at 0xFFFFFFFF. The encoder later clamps the box to
// kLargestThumbnailSide.
std::uint32_t doubled_box_side(std::uint32_t side) {
  const std::uint64_t doubled = std::uint64_t{std::max<std::uint32_t>(side, 32)} * 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, 0xFFFF'FFFF));
}

// Area-averaged into width x height of 8-bit RGB, straight from the layout
// the decoder handed back: grey is repeated, alpha and bands past the third
// are dropped. Rows are summed one output row at a time, so nothing of the
// source's size is made.
template <typename Sample>
std::vector<std::uint8_t> fit_to_rgb8(const media::DecodedImage& image, std::uint32_t width, std::uint32_t height) {
  // Each span names the first source column or row under an output pixel and the weight of each
  // one from there on. They are worked out once per axis and reused for the whole picture.
  const std::vector<media::AreaSpan> xs = media::area_spans(image.width, width),
                                      ys = media::area_spans(image.height, height);
  const std::uint32_t bands = image.bands;
  // Picks the source band for red, green and blue. One or two bands read band 0 three times, so
  // grey with alpha stays grey; four bands read 0, 1 and 2, and the step by `bands` passes over
  // the fourth.
  const std::uint32_t channel[3] = {0, bands >= 3 ? 1u : 0u, bands >= 3 ? 2u : 0u};
  // Reads below are not bounds-checked. They rely on encode_thumbnail_image having compared the
  // buffer's size with width, height, bands and sample size, and on Sample matching
  // bytes_per_sample.
  const auto* samples = reinterpret_cast<const Sample*>(image.pixels.data());
  // Brings 16-bit samples to the 8-bit range: 65,535 / 257 is exactly 255.
  const float scale = sizeof(Sample) == 2 ? 1.0f / 257.0f : 1.0f;
  std::vector<float> sums(std::size_t{width} * 3);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The sums belong to one output row, so they must be cleared before the next row adds to them.
    std::ranges::fill(sums, 0.0f);
    const media::AreaSpan& rows = ys[y];
    for (std::size_t r = 0; r < rows.weights.size(); ++r) {
      const Sample* row = samples + std::size_t{rows.first + r} * image.width * bands;
      // The range scale is folded into the row's weight, so it is applied once to each
      // contribution.
      const float row_weight = rows.weights[r] * scale;
      for (std::uint32_t x = 0; x < width; ++x) {
        const media::AreaSpan& columns = xs[x];
        float sum[3] = {0, 0, 0};
        const Sample* pixel = row + std::size_t{columns.first} * bands;
        for (std::size_t k = 0; k < columns.weights.size(); ++k, pixel += bands)
          for (int c = 0; c < 3; ++c) sum[c] += columns.weights[k] * pixel[channel[c]];
        for (int c = 0; c < 3; ++c) sums[std::size_t{x} * 3 + c] += row_weight * sum[c];
      }
    }
    std::uint8_t* out = rgb.data() + std::size_t{y} * width * 3;
    // Float sums can land slightly outside the range, and a bare cast to a byte would wrap, so
    // they are rounded and clamped first.
    for (std::size_t i = 0; i < sums.size(); ++i)
      out[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sums[i]), 0L, 255L));
  }
  return rgb;
}

// Gives the 32 lower-case hex digits under which the desktop's thumbnail cache files a URI. The
// digest serves as a name here, not as protection.
std::string md5_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string file_uri(std::string_view path) {
  std::string uri = "file://";
  for (const unsigned char c : path) {
    if (std::isalnum(c) || std::strchr("/-_.~!$&'()*+,;=:@", c) != nullptr) uri.push_back(static_cast<char>(c));
    else uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

// The desktop's own thumbnail cache, read only: the smallest size folder
// that covers the request, current when its Thumb::MTime is the file's.
std::optional<media::DecodedImage> cached_desktop_thumbnail(const std::string& path, std::uint32_t width,
                                                            std::uint32_t height) {
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  stdfs::path base;
  // A relative XDG_CACHE_HOME is ignored in favour of HOME, and without an absolute path in either
  // there is no cache to look in.
  if (cache_home != nullptr && cache_home[0] == '/') base = cache_home;
  else if (home != nullptr && home[0] == '/') base = stdfs::path(home) / ".cache";
  else return std::nullopt;
  const std::uint32_t wanted = std::max(width, height);
  static constexpr std::pair<std::uint32_t, std::string_view> kSizes[] = {
      {128, "normal"}, {256, "large"}, {512, "x-large"}, {1024, "xx-large"}};
  // The longer side decides: 200 x 100 looks in "large" (256). A request above 1,024 finds no
  // folder and is left to the caller to render. Only this one size is tried, not the larger ones
  // after it.
  const auto size = std::ranges::find_if(kSizes, [&](const auto& s) { return s.first >= wanted; });
  if (size == std::end(kSizes)) return std::nullopt;
  const std::string entry = (base / "thumbnails" / size->second / (md5_hex(file_uri(path)) + ".png")).string();
  auto bytes = media::read_local_file_without_recall(entry);
  if (!bytes) return std::nullopt;
  // The text chunk "Thumb::MTime" holds the source's time in whole seconds.
  const std::string key("Thumb::MTime\0", 13);
  const std::size_t at = bytes->find(key);
  // In a PNG, four bytes of length and four of chunk type stand before the chunk's data, so a key
  // found earlier than offset 8 cannot have them.
  if (at == std::string::npos || at < 8) return std::nullopt;
  std::uint32_t length = 0;
  // The length is big-endian. Bytes 00 00 00 17 give 23: 13 for the key with its zero byte and 10
  // for the digits of the time.
  for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<std::uint8_t>((*bytes)[at - 8 + i]);
  // The first test keeps the subtraction below from wrapping; the second keeps the chunk's data,
  // which starts at `at`, inside the file.
  if (length < key.size() || at - 4 + 4 + length > bytes->size()) return std::nullopt;
  const std::string value = bytes->substr(at + key.size(), length - key.size());
  // Compared as text and in whole seconds, so a value written with a fraction or padding counts as
  // out of date.
  if (value != std::to_string(info.st_mtim.tv_sec)) return std::nullopt;
  auto image = media::decode_image_file(entry);
  if (!image) return std::nullopt;
  return std::move(*image);
}

// An empty file is no hit, so such an entry is rendered again and replaced.
bool is_thumbnail_hit(const stdfs::path& entry) {
  struct ::stat info {};
  return ::stat(entry.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// The bytes become the entry only when complete: written to an unnamed
// file, linked under a random name of its own and renamed onto the entry,
// so concurrent writers of one entry never share a file and a failed
// write leaves nothing behind.
Result<void> store_thumbnail(const stdfs::path& folder, const stdfs::path& entry, std::string_view bytes) {
  // Later steps work relative to this handle, so the file, its temporary name and the final entry
  // stay in one folder even if the folder's path is changed meanwhile.
  platform::FileHandle folder_handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_handle.valid()) return fail_errno(errno, folder.string());
  // An unnamed file disappears by itself when its handle closes, so until it is linked a failure
  // needs no cleanup.
  platform::FileHandle file(::openat(folder_handle.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const std::string temporary = fmt::format("{}.tmp", platform::secure_random_hex(8));
  bool linked = false;
  if (!file.valid()) {
    if (!platform::unnamed_files_unsupported(errno)) return fail_errno(errno, folder.string());
    // Where unnamed files are not supported, the file has its temporary name from the start.
    // O_EXCL refuses a name that already exists instead of writing into another writer's file.
    file = platform::FileHandle(::openat(folder_handle.get(), temporary.c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) return fail_errno(errno, folder.string());
    linked = true;
  }
  // Removes the temporary name only if there is one; `linked` must therefore be kept in step with
  // the folder.
  auto drop = [&] {
    if (linked) ::unlinkat(folder_handle.get(), temporary.c_str(), 0);
  };
  if (auto written = platform::write_all(file.get(), bytes); !written) {
    drop();
    return fail(written.error());
  }
  if (!linked) {
    if (const int code = platform::link_unnamed_file(file.get(), folder_handle.get(), temporary); code != 0)
      return fail_errno(code, folder.string());
    linked = true;
  }
  // A rename within one folder replaces an older entry in a single step, so readers see the old
  // picture or the new one, never a part. Only the entry's last component is used, so the entry
  // must lie directly in `folder`.
  if (::renameat(folder_handle.get(), temporary.c_str(), folder_handle.get(), entry.filename().c_str()) != 0) {
    // Saved first, because the unlink in drop() may overwrite errno.
    const int code = errno;
    drop();
    return fail_errno(code, entry.string());
  }
  return {};
}

// The picture as small as its format lets it be decoded and still fill the
// box, within the limits and the process's thumbnail budget, encoded while
// the budget's lease is held. `decoded` tells a failed decode (or open)
// from a failed encode.
Result<std::string> decode_and_encode(media::ImageReader& reader, media::DecodeLimits limits, std::uint32_t box_width,
                                      std::uint32_t box_height, std::uint8_t quality, bool& decoded) {
  BudgetedDecode budgeted(thumbnail_decode_budget(), box_width, box_height);
  // `limits` is this function's own copy, so the pointer to the local budget object does not reach
  // the caller's limits.
  limits.admission = &budgeted;
  auto image = reader.decoder().decode_reduced(limits, box_width, box_height);
  // Set before encoding starts: callers use it to choose between a fallback or a reworded message
  // and passing an encoder error through unchanged.
  decoded = image.has_value();
  if (!image) return fail(std::move(image).error());
  return encode_thumbnail_image(std::move(*image), box_width, box_height, quality);
}

Result<std::string> decode_file_and_encode(const std::string& path, std::uint32_t box_width, std::uint32_t box_height,
                                           std::uint8_t quality, bool& decoded) {
  // Must come before the open, since a failed open returns from the next line and has to count as
  // not decoded.
  decoded = false;
  auto reader = TX_TRY(media::open_image_reader(path));
  return decode_and_encode(reader, {}, box_width, box_height, quality, decoded);
}

// Only device paths reach the exporter; other paths come back unchanged. Both loaders call this
// first, so their later file tests see a local path.
Result<std::string> local_item(const DeviceItemExport& export_item, std::string path) {
  if (is_device_path(path)) return export_item(path);
  return path;
}

bool is_folder(const std::string& path) {
  struct ::stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four groups of six: "Man" becomes "TWFu".
    // The casts to uint8_t stop bytes above 127 from spreading their sign bit over the others.
    const std::uint32_t v = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8) |
                            static_cast<std::uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One or two bytes left over still make four characters: "Ma" gives "TWE=" and "M" gives "TQ==".
  // An empty input gives an empty text.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16;
    if (rest == 2) v |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Builds the entry's name from the hashed path, box and metadata. The order of the hasher calls is
// part of the key and must stay as it is for existing entries to be found.
Result<stdfs::path> get_folder_artwork_cache_path(const std::string& source, const std::optional<std::string>& artwork,
                                                  std::uint32_t width, std::uint32_t height) {
  media::CacheKeyHasher hasher;
  if (media::is_modern_image_path(source)) hasher.bytes(kModernThumbnailTag);
  hasher.bytes(json::decode_utf8_lossy(source));
  hasher.le(width, 4).le(height, 4);
  if (artwork) {
    hasher.bytes(kArtworkTag).bytes(json::decode_utf8_lossy(*artwork));
    struct ::stat info {};
    // Artwork that cannot be read from disk fails the call, while a source without metadata below
    // merely adds none. The artwork's own size and time are hashed because overwriting a cover in
    // place need not change its folder's time.
    if (::stat(artwork->c_str(), &info) != 0) return fail_errno(errno);
    hash_metadata(hasher, info);
  }
  if (struct ::stat info {}; ::stat(source.c_str(), &info) == 0) hash_metadata(hasher, info);
  const stdfs::path folder = TX_TRY(platform::private_cache_location()) / kThumbnailCacheFolderName;
  return folder / fmt::format("{}-{}x{}.jpg", hasher.hex(), width, height);
}

// Lists the cache's pictures, sorts them oldest first and unlinks from the front until both limits
// hold. With 770 small files and a limit of 768, the two oldest go.
void prune_thumbnail_cache(const stdfs::path& folder, std::size_t file_limit, std::uint64_t byte_limit) {
  struct Entry {
    stdfs::path path;
    std::uint64_t size;
    struct timespec time;
  };
  std::vector<Entry> entries;
  std::error_code error;
  stdfs::directory_iterator it(folder, error);
  if (error) return;
  for (const auto& item : it) {
    const std::string extension = item.path().extension().string();
    if (extension != ".jpg" && extension != ".png") continue;
    struct ::stat info {};
    // lstat does not follow links, so a link named like a picture is neither counted nor removed.
    if (::lstat(item.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    entries.push_back({item.path(), static_cast<std::uint64_t>(info.st_size), info.st_mtim});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec < b.time.tv_sec : a.time.tv_nsec < b.time.tv_nsec;
  });
  std::size_t count = entries.size();
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
  for (const Entry& entry : entries) {
    // Both limits must hold before the loop stops, so a few large entries can cause removals while
    // the count is still low.
    if (count <= file_limit && total <= byte_limit) break;
    ::unlink(entry.path.c_str());  // a failure still leaves the tally
    --count;
    total -= std::min(total, entry.size);
  }
}

Result<std::string> encode_thumbnail_image(media::DecodedImage image, std::uint32_t box_width,
                                           std::uint32_t box_height, std::uint8_t quality) {
  // Tested first, because the scale below divides by both sides.
  if (image.width == 0 || image.height == 0)
    return fail_text(ErrorKind::Invalid, "Failed to encode thumbnail: the image is empty");
  // fit_to_rgb8 reads the buffer through a bare pointer, so a buffer shorter than its stated
  // dimensions has to be refused here.
  if (image.pixels.size() < std::size_t{image.width} * image.height * image.bands * image.bytes_per_sample ||
      image.bands == 0)
    return fail_text(ErrorKind::Invalid, "Failed to encode thumbnail: the image is incomplete");
  // The box comes from the caller and a small picture is enlarged to fit it:
  // unbounded, one call could ask for terabytes of pixels.
  const auto side = [](std::uint32_t value) { return std::clamp<std::uint32_t>(value, 1, kLargestThumbnailSide); };
  // The smaller ratio keeps the whole picture inside the box: 4000 x 3000 into 400 x 400 gives 0.1
  // and so 400 x 300, while 100 x 50 is enlarged by 4 to 400 x 200.
  const double scale = std::min(static_cast<double>(side(box_width)) / image.width,
                                static_cast<double>(side(box_height)) / image.height);
  const auto fitted = [&](std::uint32_t value) {
    // A very thin picture could round to nothing: 10,000 x 1 into a box of 100 would have a height
    // of 0.01, which is raised to 1.
    return static_cast<std::uint32_t>(std::max(1.0, std::round(value * scale)));
  };
  const std::uint32_t width = fitted(image.width), height = fitted(image.height);
  std::vector<std::uint8_t> rgb = image.bytes_per_sample == 2 ? fit_to_rgb8<std::uint16_t>(image, width, height)
                                                              : fit_to_rgb8<std::uint8_t>(image, width, height);
  // The source's pixels are let go before compression, so the large buffer is not held while the
  // JPEG is made.
  image = {};
  auto jpeg = platform::encode_rgb_jpeg(rgb.data(), width, height, quality);
  if (!jpeg) return fail_text(jpeg.error().kind(), fmt::format("Failed to encode thumbnail: {}", jpeg.error().text()));
  return std::move(*jpeg);
}

Result<std::string> encode_thumbnail_data_url(const std::string& path, std::uint32_t width, std::uint32_t height) {
  bool decoded = false;
  auto jpeg = decode_file_and_encode(path, doubled_box_side(width), doubled_box_side(height), 85, decoded);
  if (jpeg) return "data:image/jpeg;base64," + base64_encode(*jpeg);
  // The picture was readable but could not be encoded. The raw bytes below are a fallback only for
  // a failed open or decode.
  if (decoded) return fail(std::move(jpeg).error());
  const std::string extension = media::ascii_lowercase_path_extension(path).value_or("");
  std::string_view type;
  // The type comes from the extension alone, and an extension not listed here is refused instead
  // of being sent with a guessed type.
  if (extension == "jpg" || extension == "jpeg") type = "image/jpeg";
  else if (extension == "png") type = "image/png";
  else if (extension == "webp") type = "image/webp";
  else if (extension == "bmp") type = "image/bmp";
  else return fail_text(ErrorKind::Unsupported, "Unsupported artwork image type");
  struct ::stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail_errno(errno);
  // Checked before the read, so an oversized file is never loaded into memory.
  if (static_cast<std::uint64_t>(info.st_size) > kRawArtworkLimit)
    return fail_text(ErrorKind::TooLarge, "Artwork image is too large for raw thumbnail fallback");
  const std::string bytes = TX_TRY(media::read_local_file_without_recall(path));
  return fmt::format("data:{};base64,{}", type, base64_encode(bytes));
}

Result<std::string> render_system_thumbnail(const std::string& path, std::uint32_t width, std::uint32_t height) {
  // A cached picture is fitted and compressed again, so the answer is a JPEG of the requested box
  // whatever size the desktop stored.
  if (auto cached = cached_desktop_thumbnail(path, width, height))
    return encode_thumbnail_image(std::move(*cached), width, height, 80);
  // A file that cannot be opened answers the open's own reason.
  auto file = TX_TRY(media::open_local_file_without_recall(path));
  // The picture decoded here, within the fallback's limits; other files
  // through the desktop's thumbnailer for their type.
  auto reader = media::open_image_reader(path);
  // The reader opened the file but names no format for it, so the desktop's thumbnailer takes
  // over. A reader that failed to open goes on to the checks below, where its error is reported.
  if (reader && !reader->format()) {
    auto made = run_desktop_thumbnailer(path, std::max(width, height));
    if (!made) return fail_text(made.error().kind(), fmt::format("GetImage failed: {}", made.error().text()));
    return encode_thumbnail_image(std::move(*made), std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1), 80);
  }
  struct ::stat info {};
  if (::fstat(file.get(), &info) != 0) return fail_errno(errno);
  // Comes before the reader's error, so a file that is both too large and unreadable is reported
  // as too large.
  if (static_cast<std::uint64_t>(info.st_size) > kFallbackSourceLimit)
    return fail_text(ErrorKind::TooLarge, "GetImage failed: the file is too large to render");
  if (!reader) return fail_text(ErrorKind::Other, fmt::format("GetImage failed: {}", reader.error().text()));
  // This route bounds the box itself: a request for 16 is rendered at 32 and one for 5,000 at
  // 2,048.
  const auto box = [](std::uint32_t side) { return std::clamp<std::uint32_t>(side, 32, 2048); };
  bool decoded = false;
  auto jpeg = decode_and_encode(*reader, kFallbackDecodeLimits, box(width), box(height), 82, decoded);
  if (!jpeg && decoded) return fail(std::move(jpeg).error());
  if (!jpeg) return fail_text(jpeg.error().kind(), fmt::format("GetImage failed: {}", jpeg.error().text()));
  return std::move(*jpeg);
}

Result<std::string> load_system_thumbnail(media::DecodeGate& gate, const DeviceItemExport& export_item,
                                          std::string path, std::uint32_t width, std::uint32_t height) {
  path = TX_TRY(local_item(export_item, std::move(path)));
  if (media::is_modern_image_path(path)) {
    const std::string png = TX_TRY(media::render_modern_image_thumbnail(gate, path, width, height));
    return "data:image/png;base64," + base64_encode(png);
  }
  if (is_folder(path)) {
    const auto artwork = find_folder_artwork_image(path);
    if (!artwork) return fail_text(ErrorKind::NotFound, std::string(kNoFolderArtwork));
    auto url = encode_thumbnail_data_url(*artwork, width, height);
    // Whatever went wrong with the artwork, the caller is told there is none;
    // write_system_thumbnail_file reports a failed read as Corrupt instead.
    if (!url) return fail_text(ErrorKind::NotFound, std::string(kNoFolderArtwork));
    return std::move(*url);
  }
  const std::string jpeg = TX_TRY(render_system_thumbnail(path, width, height));
  return "data:image/jpeg;base64," + base64_encode(jpeg);
}

Result<std::string> write_system_thumbnail_file(media::DecodeGate& gate, const DeviceItemExport& export_item,
                                                std::string path, std::uint32_t width, std::uint32_t height) {
  path = TX_TRY(local_item(export_item, std::move(path)));
  std::optional<std::string> artwork;
  const bool folder = is_folder(path);
  if (folder) {
    artwork = find_folder_artwork_image(path);
    if (!artwork) return fail_text(ErrorKind::NotFound, std::string(kNoFolderArtwork));
  }
  // The name is settled before rendering. If the source's size or time changes meanwhile, the next
  // request computes another name and renders again.
  stdfs::path entry = TX_TRY(get_folder_artwork_cache_path(path, artwork, width, height));
  const bool modern = media::is_modern_image_path(path);
  // The path helper names every entry ".jpg", but the modern route produces PNG bytes. The
  // extension must change before the hit test, or that test would look for the wrong file.
  if (modern) entry.replace_extension(".png");
  // A hit leaves the entry's time alone, so pruning goes by when a picture was written, not by
  // when it was last used.
  if (is_thumbnail_hit(entry)) return json::decode_utf8_lossy(entry.string());

  std::string bytes;
  if (modern) {
    bytes = TX_TRY(media::render_modern_image_thumbnail(gate, path, width, height));
  } else if (artwork) {
    bool decoded = false;
    auto jpeg = decode_file_and_encode(*artwork, doubled_box_side(width), doubled_box_side(height), 82, decoded);
    if (!jpeg && decoded) return fail(std::move(jpeg).error());
    if (!jpeg)
      return fail_text(ErrorKind::Corrupt, fmt::format("Failed to read folder artwork: {}", jpeg.error().text()));
    bytes = std::move(*jpeg);
  } else {
    bytes = TX_TRY(render_system_thumbnail(path, width, height));
  }
  const stdfs::path cache_folder = TX_TRY(platform::private_cache_subfolder(kThumbnailCacheFolderName));
  // Pruning before storing keeps the new entry from being removed by its own call. The folder may
  // thus exceed the limits by that one entry, holding 769 files, until the next miss.
  prune_thumbnail_cache(cache_folder, kThumbnailCacheFileLimit, kThumbnailCacheByteLimit);
  TX_TRY(store_thumbnail(cache_folder, entry, bytes));
  return json::decode_utf8_lossy(entry.string());
}

}  // namespace tx::fs
