/*
 * Turns a share request into a ShareContext that holds open handles, or into the first refusal
 * met. prepare_share gathers the restricted paths before anything is opened, as written and as
 * resolved, because open_resource tests the selection against that finished list. open_resource
 * goes from the text of a path to its links, its resolved form and its type, then opens it and
 * looks at the handle again, since the file system can change between two steps. Name, access code
 * and modes follow; a refusal on the way drops the context with the handles it has gathered.
 */
#include "share/share_preparation.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "json/utf8.h"
#include "platform/cloud_placeholder.h"
#include "share/share_response.h"

namespace tx::share {

namespace {

constexpr std::size_t kMaxResources = 1024;
constexpr std::size_t kMaxNameCharacters = 80;

std::unexpected<Error> refuse(std::string_view message) {
  return fail_text(ErrorKind::Invalid, std::string(message));
}

// Absolute, no "." or ".." component, no NUL, no "::".
bool has_local_form(std::string_view path) {
  if (!path.starts_with('/')) return false;
  if (path.find('\0') != std::string_view::npos || path.find("::") != std::string_view::npos) return false;
  std::size_t start = 1;
  // Walks the pieces between slashes: "/a/../b" gives "a", then "..", which refuses the path.
  // Empty pieces pass, so "/a//b" and "/a/" are accepted here and link_walk_refusal skips over the
  // gaps.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, slash - start);
    if (piece == "." || piece == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Each prefix of the path, from the root to the path itself, read without
// following links: a link anywhere refuses the selection, and so does a
// cloud placeholder. A mount root is accepted, as a drive root is.
std::optional<std::string_view> link_walk_refusal(const std::string& path) {
  const platform::PlaceholderSource* placeholders = platform::active_placeholder_source();
  std::string built = "/";
  std::size_t start = 1;
  // For "/home/u" the rounds read "/", "/home" and "/home/u". Apart from the root, `built` has no
  // slash at its end: lstat on a name with a trailing slash would follow a link instead of
  // reporting it.
  for (;;) {
    struct stat facts {};
    if (::lstat(built.c_str(), &facts) != 0) return "A shared resource is unavailable.";
    if (S_ISLNK(facts.st_mode)) return "Links cannot be shared.";
    if (placeholders != nullptr && placeholders->marks_of_path(built))
      return "Linked folders and cloud placeholders cannot be shared.";
    if (start > path.size()) return std::nullopt;
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view piece = std::string_view(path).substr(start, slash - start);
    start = slash + 1;
    if (piece.empty()) {
      if (start > path.size()) return std::nullopt;
      continue;
    }
    if (!built.ends_with('/')) built.push_back('/');
    built.append(piece);
  }
}

std::string first_characters(std::string_view text, std::size_t count) {
  // Counts the bytes that start a UTF-8 character and cuts before the one that would be too many,
  // so no character is split. With count 2, "aéb" is cut at byte 3, the "b", and gives "aé".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

constexpr std::string_view kMultiByteSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
constexpr std::string_view kAsciiSpaces = " \t\n\v\f\r";

// Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text) {
  // Repeats until a whole pass removes nothing, because ASCII and multi-byte spaces can be mixed
  // at either end. Text made of spaces alone ends up empty, which prepare_share treats as no name
  // given.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (kAsciiSpaces.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
      trimmed = true;
    } else if (kAsciiSpaces.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
      trimmed = true;
    }
    for (std::string_view space : kMultiByteSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
      }
    }
  }
  return text;
}

std::string display_name_of(const std::string& canonical, const std::string& given) {
  const std::size_t slash = canonical.rfind('/');
  // The root "/" has nothing after its last slash, so the path as given stands in for the name.
  // Other names are bytes that need not be UTF-8, hence the lossy decoding.
  const std::string last = canonical.substr(slash + 1);
  return last.empty() ? given : json::decode_utf8_lossy(last);
}

// File systems whose lookups are answered from this machine's own disks
// or memory.
bool on_local_disk(int fd) {
  struct statfs facts {};
  // When the type cannot be read the answer is false, which sends later lookups to the blocking
  // pool: slower, but a stalled file system then does not hold up request handling.
  if (::fstatfs(fd, &facts) != 0) return false;
  switch (static_cast<unsigned long>(facts.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0x858458F6:  // ramfs
    case 0xF2F52010:  // F2FS
    case 0x2FC12FC1:  // ZFS
    case 0x794C7630:  // overlay
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

Result<SharedResource> open_resource(const std::string& given, std::span<const std::string> restricted) {
  if (!has_local_form(given)) return refuse("Choose a local physical file or folder.");
  if (is_restricted_path(given, restricted)) return refuse("A selected resource is restricted by this profile.");
  if (const auto refusal = link_walk_refusal(given)) return refuse(*refusal);
  const auto canonical = canonical_form(given);
  if (!canonical) return refuse("A shared resource is unavailable.");
  // The resolved form is tested as well as the given one, because a restriction may match just one
  // of the two spellings.
  if (is_restricted_path(*canonical, restricted)) return refuse("A selected resource is restricted by this profile.");
  struct stat facts {};
  if (::stat(canonical->c_str(), &facts) != 0) return refuse("A shared resource is unavailable.");

  SharedResource resource;
  resource.canonical_path = *canonical;
  resource.display_name = display_name_of(*canonical, given);
  // Pipes, sockets and devices are refused by their type before any open:
  // opening a pipe would wait for a writer, a socket cannot be opened.
  if (S_ISDIR(facts.st_mode)) {
    resource.kind = ResourceKind::Folder;
    resource.handle = platform::FileHandle(
        ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The path may have been replaced between stat and open, so the type is read again from the
    // handle. O_NOFOLLOW covers the last component only; the ancestors are left to
    // verify_final_path below.
    struct stat opened {};
    if (!resource.handle.valid() || ::fstat(resource.handle.get(), &opened) != 0 || !S_ISDIR(opened.st_mode))
      return refuse("Cannot open shared folder.");
  } else if (S_ISREG(facts.st_mode)) {
    resource.kind = ResourceKind::File;
    // O_NONBLOCK keeps the open from hanging if a pipe has taken the file's place since stat, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The fstat below then refuses
    // such a replacement.
    resource.handle = platform::FileHandle(
        ::open(canonical->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!resource.handle.valid() || ::fstat(resource.handle.get(), &opened) != 0)
      return refuse("Cannot open shared file.");
    if (!S_ISREG(opened.st_mode)) return refuse("Only regular files and folders can be shared.");
    resource.size = static_cast<std::uint64_t>(opened.st_size);
  } else {
    return refuse("Only regular files and folders can be shared.");
  }
  // The check gets a second descriptor for the same open file, closed when this function returns,
  // while the resource keeps its own handle for serving.
  platform::FileHandle duplicate(::fcntl(resource.handle.get(), F_DUPFD_CLOEXEC, 0));
  if (!duplicate.valid()) return refuse("Cannot inspect shared resource.");
  if (verify_final_path(duplicate.get(), *canonical, restricted) != 0)
    return refuse("Shared resource changed or is restricted.");
  return resource;
}

}  // namespace

Result<std::unique_ptr<ShareContext>> prepare_share(const ShareRequest& request, core::App* app) {
  if (!request.web_share && !request.media_share) return refuse("Choose Web Share or Media Share.");
  if (request.paths.empty() || request.paths.size() > kMaxResources || request.profile_id.empty())
    return refuse("Select up to 1024 local resources.");

  std::vector<std::string> restricted;
  for (const std::string& path : request.restricted_paths)
    if (!path.empty()) restricted.push_back(path);
  if (app != nullptr) {
    auto profile = read_profile_restrictions(*app, request.profile_id);
    if (!profile) return fail(std::move(profile).error());
    restricted.insert(restricted.end(), profile->begin(), profile->end());
  }
  // The count is fixed before the loop, which appends to the list it reads; indexes stay valid
  // when the vector grows. Two entries that both resolve make four. One that does not resolve
  // stays in its written form alone.
  const std::size_t given = restricted.size();
  for (std::size_t i = 0; i < given; ++i)
    if (auto canonical = canonical_form(restricted[i])) restricted.push_back(std::move(*canonical));

  auto share = std::make_unique<ShareContext>();
  for (const std::string& path : request.paths) {
    auto resource = open_resource(path, restricted);
    if (!resource) return fail(std::move(resource).error());
    share->resources.push_back(std::move(*resource));
  }
  if (request.folder_contents &&
      (share->resources.size() != 1 || share->resources.front().kind != ResourceKind::Folder))
    return refuse("Choose one physical folder.");

  share->id = new_share_token();
  // A given name wins, then the name of a single resource cut to 80 characters, then a fixed text.
  // A given name is not cut: one of 81 characters is refused below. The control character test
  // also covers a name taken from a file.
  const std::string_view trimmed = trim_unicode_space(request.name);
  if (!trimmed.empty()) share->name = std::string(trimmed);
  else if (share->resources.size() == 1) share->name = first_characters(share->resources.front().display_name, kMaxNameCharacters);
  else share->name = "Shared files";
  if (count_scalar_values(share->name) > kMaxNameCharacters || has_control_character(share->name))
    return refuse("Use a share name up to 80 characters.");

  if (request.password) {
    if (!request.web_share) return refuse("Access codes apply to Web Share only.");
    auto auth = create_web_auth(*request.password);
    if (!auth) return fail(std::move(auth).error());
    share->auth = std::move(*auth);
  }
  share->app = app;
  share->restricted = std::move(restricted);
  share->profile_id = request.profile_id;
  share->folder_contents = request.folder_contents;
  // One resource on another kind of file system makes this false for the whole share, so
  // find_share_target then uses the pool for all of its resources.
  share->local_storage = std::all_of(share->resources.begin(), share->resources.end(),
                                     [](const SharedResource& resource) { return on_local_disk(resource.handle.get()); });
  // At least one mode stays on: an access code without web_share was refused above, so turning
  // media_share off for a protected share leaves the web share.
  share->web_share = request.web_share;
  // Players cannot sign in, and the media server announces the share to the
  // whole subnet: a protected share is served as a web share only.
  share->media_share = request.media_share && !share->auth;
  return share;
}

}  // namespace tx::share
