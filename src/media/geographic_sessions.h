// The map reads no file by itself: it opens a geographic session naming
// every file it may read and the folders the active profile hides, then
// asks for the files one by one. Every read runs the same guard: the grant,
// the profile, the file kind, the cloud state and the identity of what was
// opened, before the reader its extension picks.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "core/async_semaphore.h"
#include "media/geographic_records.h"

namespace tx::media {

inline constexpr std::size_t kMapPathByteLimit = 32'768;
inline constexpr std::size_t kGeographicSessionLimit = 8;
inline constexpr std::uint64_t kMapPreviewFileLimit = 67'108'864;

// One open session, shared by the registry and every read running for it.
struct GeographicSession {
  std::vector<std::string> blocked_roots;
  // The granted paths as sent, compared byte for byte.
  std::unordered_set<std::string> granted_paths;
  // Stopped once, when the session ends; every read and seek tests it.
  std::stop_source ended;
};

class GeographicSessionRegistry {
 public:
  // Errors: "Invalid geographic session", the path rule's text, "Geographic
  // session limit reached" (eight open, or the id in use: never replaced).
  Result<void> begin(const std::string& session_id, const std::vector<std::string>& paths,
                     const std::vector<std::string>& blocked_roots);
  // Ends the session if there is one; reads still running fail at their
  // next read or seek.
  void end(const std::string& session_id);
  // "Geographic resource not granted" for an unknown id or ungranted path.
  Result<std::shared_ptr<GeographicSession>> find_granted(const std::string& session_id,
                                                          const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<GeographicSession>> sessions_;
};

// At most two map files are read at once.
struct GeographicReadSlots : core::AsyncSemaphore {
  GeographicReadSlots() : core::AsyncSemaphore(2) {}
};

// The failure reply of `read_geographic_file`: "blocked" when the profile,
// the file kind or the cloud state refuses the file, else "failed".
struct GeographicReadError {
  std::string status;
  std::string message;
};

// "Map supports local drive files only" unless the path is a local absolute
// path of at most 32,768 bytes without a ".." component.
Result<void> validate_map_path(std::string_view path);

// The blocking part of a read, for a session already found and a slot held.
std::expected<GeographicFile, GeographicReadError> read_geographic_file_work(const std::string& path,
                                                                             const GeographicSession& session,
                                                                             bool preview);

namespace testing {
// Runs after each chunk of a GPX file is read (where a test ends the session).
void set_after_gpx_chunk_hook(void (*hook)());
}  // namespace testing

}  // namespace tx::media

template <>
struct tx::json::RecordTraits<tx::media::GeographicReadError> {
  using R = tx::media::GeographicReadError;
  static constexpr std::string_view name = "GeographicReadError";
  static constexpr bool strict = false;
  static constexpr auto fields = std::tuple{required("status", &R::status), required("message", &R::message)};
};
