// What each viewer window may read. The main window registers exactly one
// resource per viewer window (a file, a folder, or a location that is not a
// plain disk path); every later read on that window's behalf is decided by
// `is_viewer_path_allowed` against that registration, resolving local paths
// on disk again each time so renames, deletions and moved links count at once.
//
// `ViewerSecurity` (a managed state, created first) holds two tables, each
// behind its own lock, and no code path holds both: the registrations, and
// the broker's requests that wait for the main window (viewer_broker.h).
// Each step builds what it needs before it changes a table, so a throwing
// step leaves both as they were and a lock is never left unusable.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "viewers/viewer_reply_slot.h"
#include "viewers/viewer_request_records.h"

namespace tx::viewers {

inline constexpr std::string_view kViewerLabelPrefix = "viewer-";
inline constexpr std::size_t kMaxViewerRegistrations = 32;
inline constexpr std::size_t kMaxGrantedPaths = 2048;

struct ViewerResource {
  std::string path;                           // as the main window sent it
  std::vector<std::string> granted_paths;     // canonical; only for local registrations
  std::optional<std::string> canonical_path;  // absent for location references
  bool directory = false;
};

// One request waiting for the main window's answer.
struct PendingViewerRequest {
  std::string window_label;
  ViewerRequest request;
  ViewerReplySender reply;
  bool claimed = false;
};

using ViewerResources = std::unordered_map<std::string, ViewerResource>;
using PendingViewerRequests = std::unordered_map<std::string, PendingViewerRequest>;

class ViewerSecurity {
 public:
  ViewerSecurity() = default;
  ViewerSecurity(const ViewerSecurity&) = delete;
  ViewerSecurity& operator=(const ViewerSecurity&) = delete;

  // Runs f on the registrations with their lock held. Access checks run in
  // here, file-system calls included, so checks of all windows are serialised.
  template <class F>
  decltype(auto) with_resources(F&& f) {
    std::lock_guard lock(resources_mutex_);
    return std::forward<F>(f)(resources_);
  }
  // Runs f on the pending requests with their lock held.
  template <class F>
  decltype(auto) with_pending(F&& f) {
    std::lock_guard lock(pending_mutex_);
    return std::forward<F>(f)(pending_);
  }

 private:
  std::mutex resources_mutex_;
  ViewerResources resources_;
  std::mutex pending_mutex_;
  PendingViewerRequests pending_;
};

// "://" or "::" anywhere, or a leading "mem:" (at least 4 bytes): matched as
// text, never resolved on disk.
bool is_location_reference(std::string_view path);

// The final path of an existing item, links followed. Fails with "Invalid
// viewer resource path" (a NUL byte, a ".." component) or "Viewer resource
// unavailable" (relative, missing, inaccessible).
Result<std::string> canonicalize_viewer_path(std::string_view path);

// The access rule for one window's registration; never fails, only denies.
bool is_viewer_path_allowed(const ViewerResource& resource, std::string_view requested,
                            bool allow_edited_copies);

// Whether `requested` names an edited copy that an image viewer may save
// beside its registered picture ("IMG_7_rotated_2.jpg" beside "IMG_7.JPG").
bool is_edited_copy_sibling(const ViewerResource& resource, std::string_view requested);

// `register_viewer_resource`: the main window grants one viewer window one item.
Result<void> register_viewer_resource(ViewerSecurity& security, std::string_view caller,
                                      std::string label, std::string path, bool directory);
// `unregister_viewer_resource`: the main window takes a grant back.
Result<void> unregister_viewer_resource(ViewerSecurity& security, std::string_view caller,
                                        std::string_view label);
// Forgets a viewer window: its registration, then (the first lock released)
// its waiting requests, which end with "Viewer closed".
void remove_viewer_resources(ViewerSecurity& security, std::string_view label);

// The length of the value written as compact JSON; nothing when it cannot be
// written (a string that is not UTF-8). Bounds what a viewer may send.
std::optional<std::size_t> compact_json_size(const json::Value& value);

// "%XX" with two hex digits becomes that byte; everything else stays.
std::string percent_decode(std::string_view text);

}  // namespace tx::viewers
