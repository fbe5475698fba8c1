// No media server is built in yet: these are the seams it fills.
#include "share/media_hooks.h"

#include "share/share_response.h"

namespace tx::share {

Result<std::shared_ptr<MediaState>> start_share_media(core::Runtime&, const MediaStartInfo&) {
  return std::shared_ptr<MediaState>();
}

void start_share_media_tasks(core::Runtime&, const std::shared_ptr<MediaState>&, const MediaStartInfo&,
                             std::shared_ptr<core::AsyncEvent>) {}

core::Task<void> finish_share_media_tasks(std::shared_ptr<MediaState>) { co_return; }

core::Task<http::Response> media_description_response(MediaRequest, std::string_view) {
  co_return hardened_response(404);
}

core::Task<http::Response> media_event_response(MediaRequest, std::string_view) { co_return hardened_response(404); }

core::Task<http::Response> media_control_response(MediaRequest, std::string_view, std::string, std::string) {
  co_return hardened_response(404);
}

}  // namespace tx::share
