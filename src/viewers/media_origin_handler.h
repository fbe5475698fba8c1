// The loopback media origin's request handler. Every request is answered by
// `serve_media_origin_request`, every check made afresh. Those checks and the
// file's opening touch the file system, so a request runs on the blocking
// pool, unless it is a single range of a target (window secret and path)
// served moments ago, quickly: a player seeking through a film then skips the
// two thread hand-overs a range would cost, and the file system that just
// answered for that file is the one this worker reads from anyway while the
// kernel sends the range.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "http/http_server.h"
#include "viewers/viewer_media_origin.h"
#include "viewers/viewer_security.h"

namespace tx::viewers {

// The targets whose last answer served their file, and when. Holds a few;
// the oldest goes first.
class RecentMediaTargets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kKept = 32;
  // How long a served target counts as recent.
  static constexpr std::chrono::seconds kRecent{2};

  bool recent(std::string_view target, Clock::time_point now) const;
  void note(std::string_view target, Clock::time_point now);
  void forget(std::string_view target);

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> served_;
};

// Answering slower than this sends the target's next request to the pool again.
inline constexpr std::chrono::milliseconds kQuickMediaAnswer{5};

// `security` is looked up for each request (the application's managed state).
http::Handler media_origin_handler(core::Runtime& runtime, std::function<ViewerSecurity&()> security,
                                   const ViewerMediaOrigin& origin, std::string app_origin);

}  // namespace tx::viewers
