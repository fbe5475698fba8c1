/*
 * Decides which paths a share may expose and builds the guard of a protected share. Restrictions
 * come from the share's own list and from the profile document; request_restrictions joins the two
 * into the kind of list that verify_final_path and RestrictedKeys test against. Both sides of
 * every restriction test pass through share_path_key, so they are lowered and normalised alike.
 * The check works on an opened descriptor rather than on a requested path, so it has to follow the
 * open.
 */
#include "share/share_context.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "config/settings_store.h"
#include "json/json.h"
#include "platform/lowercase_text.h"
#include "platform/path_forms.h"
#include "platform/secure_random.h"
#include "share/share_records.h"

namespace tx::share {

namespace {

constexpr std::string_view kProfilesUnavailable = "Profile settings are unavailable.";

void append_string_paths(const json::Value& profile, std::string_view key, std::vector<std::string>& out) {
  const auto found = profile.find(key);
  if (found == profile.end() || !found->is_array()) return;
  for (const json::Value& entry : *found) {
    if (entry.is_string() && !entry.get_ref<const std::string&>().empty())
      out.push_back(entry.get<std::string>());
  }
}

}  // namespace

std::optional<std::string> canonical_form(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one. The text is not validated.
std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

SeededTextHash::SeededTextHash() : seed(platform::secure_random_u64()) {}

std::size_t SeededTextHash::operator()(std::string_view text) const {
  // FNV-1a over the bytes, with the seed mixed into the starting value; the shifts and the
  // multiplication after the loop spread high bits into the low ones.
  std::uint64_t hash = seed ^ 0xcbf29ce484222325ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  return static_cast<std::size_t>(hash);
}

Result<std::vector<std::string>> profile_paths_from_document(std::string_view document, std::string_view profile_id) {
  json::Value parsed = json::Value::parse(document, nullptr, false);
  if (parsed.is_discarded()) return fail_text(ErrorKind::Other, std::string(kProfilesUnavailable));
  // The profile fields may sit at the top level or under "state"; doc points at whichever applies
  // and stays inside parsed, which must outlive it.
  const json::Value* doc = &parsed;
  if (parsed.is_object()) {
    if (const auto state = parsed.find("state"); state != parsed.end()) doc = &*state;
  }
  const json::Value* profiles = nullptr;
  if (doc->is_object()) {
    if (const auto found = doc->find("profiles"); found != doc->end() && found->is_array()) profiles = &*found;
  }
  if (profiles == nullptr) {
    // A document without a profile list is accepted for the "personal" profile alone, as having no
    // restrictions; any other id is refused.
    if (profile_id == "personal") return std::vector<std::string>{};
    return fail_text(ErrorKind::Other, std::string(kProfilesUnavailable));
  }
  // The share is tied to the profile it was started under, so a switch to another active profile
  // makes this fail even if the old profile still exists.
  const auto active = doc->find("activeProfileId");
  if (active == doc->end() || !active->is_string() || active->get_ref<const std::string&>() != profile_id)
    return fail_text(ErrorKind::Other, "The active profile changed. Start sharing again.");
  const std::vector<json::Value>& entries = profiles->get_ref<const json::Value::array_t&>();
  const json::Value* profile = find_share_profile_by_id(entries, profile_id);
  if (profile == nullptr) return fail_text(ErrorKind::Other, std::string(kProfilesUnavailable));
  std::vector<std::string> paths;
  append_string_paths(*profile, "hiddenPaths", paths);
  append_string_paths(*profile, "protectedPaths", paths);
  return paths;
}

std::vector<std::string> with_canonical_forms(std::vector<std::string> paths) {
  // The count is fixed before the loop because the canonical forms are appended to the same
  // vector: two paths that both resolve become four entries, and the appended ones are not
  // resolved again.
  const std::size_t given = paths.size();
  for (std::size_t i = 0; i < given; ++i) {
    if (auto canonical = canonical_form(paths[i])) paths.push_back(std::move(*canonical));
  }
  return paths;
}

Result<std::vector<std::string>> profile_restrictions_from_document(std::string_view document,
                                                                     std::string_view profile_id) {
  auto paths = profile_paths_from_document(document, profile_id);
  if (!paths) return paths;
  return with_canonical_forms(std::move(*paths));
}

Result<std::vector<std::string>> read_profile_restrictions(core::App& app, std::string_view profile_id) {
  auto document = config::read_config_document(app, "tx-profiles");
  if (!document) return fail_text(ErrorKind::Other, document.error().text());
  return profile_restrictions_from_document(*document, profile_id);
}

Result<std::vector<std::string>> request_restrictions(const ShareContext& share) {
  // Without an application there is no profile to read, so the share's own list stands alone.
  if (share.app == nullptr) return share.restricted;
  auto profile = share.profile_restrictions->current(*share.app, share.profile_id);
  // A profile that cannot be read fails the whole request; falling back to the share's own list
  // would drop the profile's restrictions.
  if (!profile) return profile;
  if (share.restricted.empty()) return profile;
  std::vector<std::string> restricted = share.restricted;
  restricted.insert(restricted.end(), std::make_move_iterator(profile->begin()), std::make_move_iterator(profile->end()));
  return restricted;
}

std::string share_path_key(std::string_view path) {
  const std::string lowered = platform::lowercase_text(path);
  // The pieces are views into lowered, which therefore has to live until the key is assembled.
  std::vector<std::string_view> kept;
  std::string_view rest = lowered;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view piece = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." with nothing left to take back is dropped, so "/../A//b" becomes "/a/b" and no key
      // climbs above the root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string key;
  for (const std::string_view piece : kept) {
    key.push_back('/');
    key.append(piece);
  }
  return key.empty() ? std::string("/") : key;
}

RestrictedKeys::RestrictedKeys(std::span<const std::string> restricted) {
  for (const std::string& entry : restricted) {
    // An empty entry would get the key "/" and so restrict every path.
    if (entry.empty()) continue;
    std::string root = share_path_key(entry);
    // The root "/" restricts everything below it.
    if (root != "/") root.push_back('/');
    roots_.push_back(std::move(root));
  }
}

bool RestrictedKeys::covers(std::string_view path) const {
  if (roots_.empty()) return false;
  std::string key = share_path_key(path);
  // The slash is added on both sides so that only whole names match: the root "/data/" covers
  // "/data" (compared as "/data/") and "/data/x", but not "/database".
  if (key != "/") key.push_back('/');
  for (const std::string& root : roots_) {
    if (key.starts_with(root)) return true;
  }
  return false;
}

bool is_restricted_path(std::string_view path, std::span<const std::string> restricted) {
  // Rebuilds the keys on each call; a caller testing many paths against one list does better to
  // keep a RestrictedKeys.
  return RestrictedKeys(restricted).covers(path);
}

std::optional<platform::FileHandle> reopen_shared_handle(const SharedResource& resource) {
  int fd = -1;
  if (resource.kind == ResourceKind::Folder) {
    // Not dup(): a duplicate shares one directory offset between requests.
    fd = ::openat(resource.handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    // Opening through the procfs link reaches the held object itself even if its path has since
    // been renamed or replaced, and O_NONBLOCK keeps the open from waiting should it be a FIFO.
    const std::string link = "/proc/self/fd/" + std::to_string(resource.handle.get());
    fd = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  }
  if (fd < 0) return std::nullopt;
  return platform::FileHandle(fd);
}

// Asks the kernel where the descriptor leads, so a link swapped in before the open shows up here
// as its real target.
int verify_final_path(int fd, std::string_view canonical_path, std::span<const std::string> restricted) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink(link.c_str(), target, PATH_MAX);
  // readlink cuts a long target short without an error, so a result that fills the allowed length
  // may be incomplete and is refused.
  if (length <= 0 || length >= PATH_MAX) return 403;
  const std::string_view final_path(target, static_cast<std::size_t>(length));
  // A deleted object's link ends in " (deleted)" and names no place at all.
  if (!final_path.starts_with('/')) return 403;
  if (!platform::is_same_or_inside_path(canonical_path, final_path)) return 403;
  if (is_restricted_path(final_path, restricted)) return 403;
  return 0;
}

Result<std::unique_ptr<WebAuth>> create_web_auth(std::string_view password) {
  // The limits apply to characters, not bytes: four three-byte characters, 12 bytes in all, are
  // long enough.
  const std::size_t length = count_scalar_values(password);
  if (length < 4 || length > 128)
    return fail_text(ErrorKind::Invalid, "Use a PIN or password of 4 to 128 characters.");
  auto hash = hash_share_password(password);
  if (!hash) return fail_text(ErrorKind::Other, "Cannot protect this share.");
  auto auth = std::make_unique<WebAuth>();
  // Only the hash is kept; the session and attempt tables start empty.
  auth->password_hash = std::move(*hash);
  return auth;
}

void purge_expired_sessions(SessionTable& sessions, Clock::time_point now) {
  std::erase_if(sessions, [now](const auto& entry) { return entry.second.expiry <= now; });
}

// The arguments are taken by value and moved on, so the verification owns them and does not depend
// on the request's strings.
bool verify_sign_in_code(std::string password_hash, std::string code, VerificationPermits::Permit permit) {
  return verify_share_password(std::move(password_hash), std::move(code), std::move(permit));
}

std::string new_share_token() { return platform::secure_random_hex(24); }

}  // namespace tx::share
