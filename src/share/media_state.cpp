/*
 * Builds a media share's state from its origin and share id, and cuts the origin back out of the
 * stored base address.
 */
#include "share/media_state.h"

#include <fmt/format.h>

namespace tx::share {

std::string format_device_udn(std::string_view share_id) {
  const std::string_view c = share_id.substr(0, 32);
  return fmt::format("uuid:{}-{}-{}-{}-{}", c.substr(0, 8), c.substr(8, 4), c.substr(12, 4), c.substr(16, 4),
                     c.substr(20, 12));
}

std::shared_ptr<MediaState> create_media_state(std::string_view origin, std::string_view share_id) {
  auto state = std::make_shared<MediaState>();
  state->base_address = fmt::format("{}/_tx/{}/", origin, share_id);
  state->friendly_name = "Tarvex Quick Server";
  state->udn = format_device_udn(share_id);
  return state;
}

// The view points into `base_address`, so it is valid only while the state lives and that string
// is unchanged.
std::string_view media_origin(const MediaState& state) {
  const std::string_view base = state.base_address;
  return base.substr(0, base.find("/_tx/"));
}

}  // namespace tx::share
