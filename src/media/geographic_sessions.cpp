/*
 * Keeps the table of open map sessions and performs single guarded file reads on their behalf. A
 * caller opens a session with begin, gets it back through find_granted for each path, and hands it
 * to read_geographic_file_work, which does not touch the table or its mutex. That function narrows
 * a path step by step, from text to resolved name to open descriptor, and decodes only after the
 * last check. Sessions are shared pointers, so end can drop one from the table while a read still
 * uses it; the stop source inside carries the news to that read.
 */
#include "media/geographic_sessions.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "json/utf8.h"
#include "media/geographic_reader.h"
#include "media/gpx_reader.h"
#include "platform/blocked_roots.h"
#include "platform/cloud_placeholder.h"
#include "platform/file_handle.h"
#include "platform/path_forms.h"

namespace tx::media {
namespace {

constexpr std::size_t kSessionIdByteLimit = 128;
constexpr std::size_t kGrantedPathLimit = 10'000;
// The byte caps bind long before the count caps do with long paths: 10,000 paths of 32,768 bytes
// would be about 328 million bytes, while this allows an average of about 419 bytes each.
constexpr std::size_t kGrantedPathsByteLimit = 4'194'304;
constexpr std::size_t kBlockedRootLimit = 1'024;
constexpr std::size_t kBlockedRootsByteLimit = 1'048'576;
// Atomic because it may be set on one thread while a read loads it on another; null means no hook
// is called.
std::atomic<void (*)()> after_gpx_chunk_hook{nullptr};

std::unexpected<Error> session_failure(std::string_view text) {
  return fail_text(ErrorKind::Invalid, std::string(text));
}

std::unexpected<GeographicReadError> failed(std::string_view message) {
  return std::unexpected(GeographicReadError{"failed", std::string(message)});
}
std::unexpected<GeographicReadError> blocked(std::string_view message) {
  return std::unexpected(GeographicReadError{"blocked", std::string(message)});
}

std::size_t total_bytes(const std::vector<std::string>& texts) {
  std::size_t total = 0;
  for (const std::string& text : texts) total += text.size();
  return total;
}

// "gpx", "jpg", "jpeg", "png" or "webp" from the file name's extension
// (ASCII case folded); empty for anything else.
std::string geographic_extension(std::string_view path) {
  // The folder part is cut off first, so the dot in "/trip.gpx/photo" is not taken for an
  // extension.
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".gpx" gives empty, while "a.tar.GPX"
  // gives "gpx" from its last dot.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string extension(name.substr(dot + 1));
  if (!json::is_valid_utf8(extension)) return {};
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 5> kKnown{"gpx", "jpg", "jpeg", "png", "webp"};
  for (const std::string_view known : kKnown)
    if (extension == known) return extension;
  return {};
}

std::optional<std::string> resolved_path(const std::string& path) {
  // With a null buffer realpath allocates the result with malloc, hence the free deleter. It fails
  // for a missing file or a dangling link, which becomes nullopt.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// The name the open file has now (a rename or a swapped link since the
// resolution shows here).
std::optional<std::string> read_final_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // One byte more than the limit, because readlink cuts a long target without reporting it. A
  // length of 32,769 therefore means "too long" and is refused, while 32,768 is a complete name.
  std::string target(kMapPathByteLimit + 1, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) > kMapPathByteLimit) return std::nullopt;
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Reads the whole GPX through the session's reader, at most one byte over
// the limit so that a file that grew is still refused by the GPX reader.
std::optional<std::string> read_gpx_bytes(GeographicReader& reader, std::uint64_t size) {
  std::string bytes;
  bytes.reserve(std::min<std::uint64_t>(size, kGpxByteLimit) + 1);
  std::array<std::uint8_t, 65'536> chunk{};
  while (bytes.size() <= kGpxByteLimit) {
    // Once bytes holds exactly the limit, room is 1: one more byte ends the loop with an oversized
    // result, and an end of file returns the exact size.
    const std::size_t room = std::min(chunk.size(), kGpxByteLimit + 1 - bytes.size());
    auto got = reader.read(std::span(chunk).first(room));
    if (!got) return std::nullopt;
    // Zero bytes is the end of the file, which may come earlier than the size seen at opening if
    // the file shrank.
    if (*got == 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk.data()), *got);
    if (auto hook = after_gpx_chunk_hook.load()) hook();
  }
  return bytes;
}

}  // namespace

Result<void> validate_map_path(std::string_view path) {
  const auto refuse = [] { return session_failure("Map supports local drive files only"); };
  if (path.size() > kMapPathByteLimit || !platform::is_local_absolute_path(path)) return refuse();
  // Compares whole components, so "/a/..b" passes. For "/a/.." the pieces are "", "a" and "..",
  // and the last one refuses. The loop runs while start equals the size too, which only yields an
  // empty last piece for a path ending in a slash.
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return refuse();
    start = end + 1;
  }
  return {};
}

Result<void> GeographicSessionRegistry::begin(const std::string& session_id, const std::vector<std::string>& paths,
                                              const std::vector<std::string>& blocked_roots) {
  // An empty path list is refused but an empty list of blocked roots is accepted. Duplicate paths
  // count towards both limits here, although the set built below merges them.
  if (session_id.empty() || session_id.size() > kSessionIdByteLimit || paths.empty() ||
      paths.size() > kGrantedPathLimit || blocked_roots.size() > kBlockedRootLimit ||
      total_bytes(paths) > kGrantedPathsByteLimit || total_bytes(blocked_roots) > kBlockedRootsByteLimit)
    return session_failure("Invalid geographic session");
  for (const std::string& root : blocked_roots)
    if (root.size() > kMapPathByteLimit || !platform::is_local_absolute_path(root))
      return session_failure("Invalid geographic session");
  // One bad path refuses the whole session, with the path rule's own error text.
  for (const std::string& path : paths) TX_TRY(validate_map_path(path));

  auto session = std::make_shared<GeographicSession>();
  session->blocked_roots = blocked_roots;
  session->granted_paths.insert(paths.begin(), paths.end());
  // All checking and copying is done before the lock is taken, so a large request does not hold up
  // other sessions. The limit test and the insertion share one lock, or two concurrent calls could
  // both take the last place.
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= kGeographicSessionLimit || sessions_.contains(session_id))
    return session_failure("Geographic session limit reached");
  sessions_.emplace(session_id, std::move(session));
  return {};
}

void GeographicSessionRegistry::end(const std::string& session_id) {
  std::shared_ptr<GeographicSession> ended;
  {
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(session_id);
    if (found == sessions_.end()) return;
    // The pointer is moved out so that the session outlives its table entry and can be stopped
    // after the lock is released. request_stop runs registered stop callbacks on this thread, and
    // one that called back into the registry would deadlock under the mutex.
    ended = std::move(found->second);
    sessions_.erase(found);
  }
  ended->ended.request_stop();
}

Result<std::shared_ptr<GeographicSession>> GeographicSessionRegistry::find_granted(const std::string& session_id,
                                                                                   const std::string& path) const {
  // The returned pointer is a share of its own, so a later end cannot free the session under the
  // caller. An unknown id and an ungranted path give the same error.
  std::lock_guard lock(mutex_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end() || !found->second->granted_paths.contains(path))
    return session_failure("Geographic resource not granted");
  return found->second;
}

// Does not consult granted_paths: the caller must have passed this same path through find_granted.
// The checks run in a fixed order, since each relies on what the one before has established.
std::expected<GeographicFile, GeographicReadError> read_geographic_file_work(const std::string& path,
                                                                             const GeographicSession& session,
                                                                             bool preview) {
  const std::stop_token cancelled = session.ended.get_token();
  if (cancelled.stop_requested()) return failed(kGeographicSessionCancelled);
  if (auto valid = validate_map_path(path); !valid) return failed(valid.error().text());
  // Taken from the path as requested, not from what it resolves to: a link "a.gpx" to "b.jpg" is
  // read as GPX.
  const std::string extension = geographic_extension(path);
  if (extension.empty()) return failed("Unsupported geographic format");
  const auto canonical = resolved_path(platform::to_extended_length_path(path));
  if (!canonical) return failed("Geographic file unavailable");
  // Resolving links can produce a longer path or one in another place, so the path rule is applied
  // again to the result.
  if (auto valid = validate_map_path(*canonical); !valid) return failed(valid.error().text());
  const platform::BlockedRoots hidden(session.blocked_roots);
  // Tested on the resolved path, so that a link in a visible folder does not lead into a hidden
  // one.
  if (hidden.hides(*canonical)) return blocked("Location hidden by the active profile");
  struct ::stat info {};
  // The kind is tested before opening because merely opening a device can have effects; it is
  // tested again on the descriptor, which may be another file by then.
  if (::stat(canonical->c_str(), &info) != 0) return failed("Geographic file unavailable");
  if (!S_ISREG(info.st_mode)) return blocked("Not a regular file");

  // Non-blocking and without following a last link: a FIFO or a link put
  // there since the checks cannot hold the worker or lead elsewhere.
  const int fd = ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed("Cannot open geographic file");
  const platform::FileHandle file(fd);
  const auto final_path = read_final_path(fd);
  if (!final_path) return failed("Cannot verify geographic file identity");
  // Containment both ways amounts to the same path. Linux adds " (deleted)" to the link target of
  // an unlinked file, so a file removed after resolution fails here as well.
  if (!platform::is_same_or_inside_path(*canonical, *final_path) ||
      !platform::is_same_or_inside_path(*final_path, *canonical))
    return failed("Geographic file identity changed");
  if (hidden.hides(*final_path)) return failed("Location hidden by the active profile");
  if (auto available = platform::ensure_cloud_file_available(fd); !available)
    return blocked(available.error().text());
  struct ::stat opened {};
  // Kind and size come from the descriptor, so they describe the file that will be read and not
  // whatever now has its name.
  if (::fstat(fd, &opened) != 0) return failed("Cannot verify geographic file");
  if (!S_ISREG(opened.st_mode)) return failed("Not a regular file");
  // Reads of a regular file never wait; they block as usual from here.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const auto size = static_cast<std::uint64_t>(opened.st_size);

  GeographicReader reader(fd, cancelled);
  GeographicFile reply;
  reply.provider = "embedded-exif-gps-v1";
  if (preview) {
    if (extension == "gpx" || size > kMapPreviewFileLimit)
      return failed("Image preview exceeds the supported format or size limit");
    auto made = make_map_image_preview(reader);
    if (!made) return failed(made.error().text());
    // The session may have ended while the preview was being made; its result is then dropped.
    if (cancelled.stop_requested()) return failed(kGeographicSessionCancelled);
    reply.preview = std::move(*made);
    return reply;
  }
  if (extension == "gpx") {
    // Refuses early, before any reading. A file that grows after this point is caught by the extra
    // byte of read_gpx_bytes and the size test in parse_gpx_document.
    if (size > kGpxByteLimit) return failed("GPX exceeds the 8 MiB limit");
    const auto bytes = read_gpx_bytes(reader, size);
    if (!bytes) return failed("Cannot read GPX");
    auto document = parse_gpx_document(*bytes);
    if (!document) return failed(document.error().text());
    reply.provider = "gpx-v1";
    reply.document = std::move(*document);
    return reply;
  }
  auto position = read_embedded_exif_position(reader, extension);
  if (!position) return failed(position.error().text());
  // Two layers: an error fails the read, while an image without a position succeeds with an empty
  // list of points.
  if (*position) reply.document.points.push_back(std::move(**position));
  return reply;
}

namespace testing {
void set_after_gpx_chunk_hook(void (*hook)()) { after_gpx_chunk_hook = hook; }
}  // namespace testing

}  // namespace tx::media
