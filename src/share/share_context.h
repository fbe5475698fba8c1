// A running share as every request sees it: the validated selection with
// the handles held open for the share's whole life, the restricted paths, and
// for a protected share its sign-in guard. Plus the path rules all request
// handling shares: the comparison key of a path, the restriction test, the
// profile's restrictions read afresh, the reopening of a held handle and the
// check of where an opened object really is.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/file_handle.h"
#include "share/profile_restrictions.h"
#include "share/sign_in_throttle.h"
#include "share/web_password.h"

namespace tx::core {
class App;
}

namespace tx::share {

enum class ResourceKind : std::uint8_t { Folder, File };

struct SharedResource {
  ResourceKind kind = ResourceKind::File;
  // A folder as a directory descriptor, a file opened for reading; never
  // read through: each request reopens or duplicates it.
  platform::FileHandle handle;
  std::string canonical_path;
  std::string display_name;
  std::uint64_t size = 0;  // 0 for a folder
};

using Clock = std::chrono::steady_clock;

struct WebSession {
  std::string peer_address;  // compared exactly; the port is not part of it
  Clock::time_point expiry;  // sign-in + 8 hours, never extended
};

struct SignInAttempts {
  std::uint8_t count = 0;
  Clock::time_point first;
};

// A hash with a seed drawn per table, so that nobody outside can line keys
// up in one bucket.
struct SeededTextHash {
  SeededTextHash();
  std::size_t operator()(std::string_view text) const;
  std::uint64_t seed;
};
using SessionTable = std::unordered_map<std::string, WebSession, SeededTextHash>;
using AttemptTable = std::unordered_map<std::string, SignInAttempts, SeededTextHash>;

inline constexpr std::size_t kMaxSessions = 128;
inline constexpr std::size_t kMaxAttemptAddresses = 256;
inline constexpr std::chrono::seconds kSessionLifetime{28'800};

// The sign-in guard of a protected share. `lock` guards the two tables and
// the throttle, and is never held across a verification, a body read or an
// await.
struct WebAuth {
  std::string password_hash;  // PHC string
  std::shared_ptr<VerificationPermits> permits = std::make_shared<VerificationPermits>(2);
  std::mutex lock;
  AttemptTable attempts;
  SessionTable sessions;
  SignInThrottle throttle;
};

struct ShareContext {
  // Where the profile's restrictions are read for each request; null for a
  // share that was not started by the application (then the profile is not
  // checked).
  core::App* app = nullptr;
  std::unique_ptr<ProfileRestrictions> profile_restrictions = std::make_unique<ProfileRestrictions>();
  std::string name;
  std::vector<SharedResource> resources;
  std::vector<std::string> restricted;
  std::string id;  // 48 lower-case hex digits, fresh for every start
  std::string profile_id;
  std::unique_ptr<WebAuth> auth;
  bool folder_contents = false;
  // Every resource lies on a local disk file system, where a lookup does not
  // wait on a network.
  bool local_storage = false;
  bool web_share = true;
  bool media_share = false;
};

// The hidden and protected paths of the profile, each as stored and again
// in canonical form where one can be made; or the message that refuses.
Result<std::vector<std::string>> read_profile_restrictions(core::App& app, std::string_view profile_id);
// The same from the profile store's document text.
Result<std::vector<std::string>> profile_restrictions_from_document(std::string_view document,
                                                                     std::string_view profile_id);
// The hidden and protected paths as stored, without canonical forms.
Result<std::vector<std::string>> profile_paths_from_document(std::string_view document, std::string_view profile_id);
// Each path, then again each one's canonical form where one can be made.
std::vector<std::string> with_canonical_forms(std::vector<std::string> paths);

// The restrictions of one request: the share's own list, then the
// profile's as they stand now; an error when the profile cannot be read or
// is no longer the active one.
Result<std::vector<std::string>> request_restrictions(const ShareContext& share);

// Full Unicode lower case, "." pieces and empty pieces dropped, ".." taking
// back the last kept piece: "/Data/./x/../Y/" has the key "/data/y".
std::string share_path_key(std::string_view path);
// True when the path's key equals an entry's key or lies below it.
bool is_restricted_path(std::string_view path, std::span<const std::string> restricted);

// The same test with the entries' keys made once, for many paths in a row.
class RestrictedKeys {
 public:
  explicit RestrictedKeys(std::span<const std::string> restricted);
  bool empty() const { return roots_.empty(); }
  bool covers(std::string_view path) const;

 private:
  std::vector<std::string> roots_;  // each key, with "/" after it unless it is "/"
};

// A fresh descriptor of the object behind a held one, with its own file
// position: a file through its procfs link, a folder by opening "." in it.
// Null when the system refuses (answered 404).
std::optional<platform::FileHandle> reopen_shared_handle(const SharedResource& resource);

// 0 when the object behind fd lies at or below the resource's canonical
// path and is not restricted; 403 otherwise (its path unreadable included).
int verify_final_path(int fd, std::string_view canonical_path, std::span<const std::string> restricted);

// Hashes a PIN or password of 4 to 128 characters into a new guard.
Result<std::unique_ptr<WebAuth>> create_web_auth(std::string_view password);

// Drops every session whose expiry is not after `now`.
void purge_expired_sessions(SessionTable& sessions, Clock::time_point now);

// Verifies a sign-in code on the blocking pool; the permit goes back when it ends.
bool verify_sign_in_code(std::string password_hash, std::string code, VerificationPermits::Permit permit);

// The path resolved through the file system (links, ".", ".."), or none.
std::optional<std::string> canonical_form(const std::string& path);

// Characters as Unicode scalar values of UTF-8 text.
std::size_t count_scalar_values(std::string_view text);

// 24 secure random bytes as 48 lower-case hex digits: share ids and session tokens.
std::string new_share_token();

}  // namespace tx::share
