/*
 * Builds an HTTP handler that answers a media request either directly in its coroutine or through
 * the runtime's blocking call. The direct way is for a GET of one range whose target was served
 * quickly a short time ago; each answer, on either way, updates that record for the next request.
 * Requests can overlap, so the record is guarded by a mutex.
 */
#include "viewers/media_origin_handler.h"

#include <algorithm>
#include <memory>

namespace tx::viewers {
namespace {

// "/a.mp4?t=5" and "/a.mp4#x" share the key "/a.mp4". The view points into the request's target
// and must not outlive it.
std::string_view target_key(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

// A GET of one range: its answer is at most a small read or a file the
// kernel sends, never a whole file or many ranges read into memory.
bool single_range_get(const http::Request& request) {
  if (request.method != "GET") return false;
  const std::string* range = http::find_header(request.headers, "Range");
  return range != nullptr && range->find(',') == std::string::npos;
}

bool served_a_file(const http::Response& response) { return response.status == 200 || response.status == 206; }

// Holds runtime and origin by reference, so both must outlive the handler. `security` is called
// anew for each answer.
struct HandlerState {
  core::Runtime& runtime;
  std::function<ViewerSecurity&()> security;
  const ViewerMediaOrigin& origin;
  std::string app_origin;
  RecentMediaTargets recent;

  // Answers and times the answer; a quick answer that served the file makes
  // the target recent, anything else makes it not.
  http::Response answer(const http::Request& request) {
    const auto started = RecentMediaTargets::Clock::now();
    http::Response response = serve_media_origin_request(security(), origin, request, app_origin);
    const auto finished = RecentMediaTargets::Clock::now();
    const std::string_view key = target_key(request.target);
    if (served_a_file(response) && finished - started < kQuickMediaAnswer)
      recent.note(key, finished);
    else
      recent.forget(key);
    return response;
  }
};

}  // namespace

bool RecentMediaTargets::recent(std::string_view target, Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(served_.begin(), served_.end(), [&](const auto& each) { return each.first == target; });
  // Age counts from the end of the last quick answer, and an entry exactly kRecent old no longer
  // counts.
  return found != served_.end() && now - found->second < kRecent;
}

void RecentMediaTargets::note(std::string_view target, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = std::find_if(served_.begin(), served_.end(), [&](const auto& each) { return each.first == target; });
  if (found != served_.end()) {
    // Refreshing in place keeps one entry per target, which forget and the size limit rely on.
    found->second = now;
    return;
  }
  // When full, the entry served longest ago makes room.
  if (served_.size() >= kKept) {
    served_.erase(std::min_element(served_.begin(), served_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  served_.emplace_back(std::string(target), now);
}

void RecentMediaTargets::forget(std::string_view target) {
  std::lock_guard lock(mutex_);
  std::erase_if(served_, [&](const auto& each) { return each.first == target; });
}

http::Handler media_origin_handler(core::Runtime& runtime, std::function<ViewerSecurity&()> security,
                                   const ViewerMediaOrigin& origin, std::string app_origin) {
  auto state = std::make_shared<HandlerState>(runtime, std::move(security), origin, std::move(app_origin));
  return [state](http::Request request) -> core::Task<http::Response> {
    if (single_range_get(request) &&
        state->recent.recent(target_key(request.target), RecentMediaTargets::Clock::now())) {
      co_return state->answer(request);
    }
    // The request is moved after the test above has finished with its view of the target. The work
    // holds its own share of the state, which therefore lives until the answer is done.
    auto work = [state, request = std::move(request)] { return state->answer(request); };
    co_return co_await state->runtime.blocking(std::move(work));
  };
}

}  // namespace tx::viewers
